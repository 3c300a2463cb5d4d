// The guard at a glance: its state, the SELinux mode now and the log as a
// timeline. It runs two fixed commands that only read, and shows whatever the
// log holds as text.
import { exec } from "./kernelsu.js";

const STATE_COMMAND = "sh /data/adb/modules/vuzev/action.sh state";
const LOG_COMMAND = "cat /data/media/0/Android/vuzev/日志.log";
const KINDS = {
  "SELinux状态已为强制执行": "already",
  "SELinux状态已修改为强制执行": "switched",
  "SELinux状态无法修改为强制执行": "failed",
};
const NEWEST = 10;
const MINUTE = 60 * 1000;

const TEXTS = {
  zh: {
    refresh: "刷新",
    guardRunning: (pid, since) => `守护：运行中（进程 ${pid}，始于 ${since}）`,
    guardWaiting: "守护程序将在一分钟内重新启动",
    guardNotRunning: "守护：未运行",
    mode: (mode) => `SELinux 现在：${mode}`,
    newest: (time) => `最新记录：${time}`,
    locked: "手机开机后尚未解锁，日志暂时无法读取。",
    noFolder: "日志文件夹不存在。",
    empty: "日志为空，还没有记录。",
    notRunning: "守护未运行：SELinux 现在没有受到保护，重启手机即可启动。",
    unreachable: "无法向手机查询状态。",
    already: "已为强制执行",
    switched: "已改回强制执行",
    failed: "无法改回",
    entries: "最新记录",
  },
  en: {
    refresh: "Refresh",
    guardRunning: (pid, since) => `Guard: running (process ${pid}, since ${since})`,
    guardWaiting: "The supervisor starts again within a minute",
    guardNotRunning: "Guard: not running",
    mode: (mode) => `SELinux now: ${mode}`,
    newest: (time) => `Newest entry: ${time}`,
    locked: "The phone has not been unlocked since boot: the log cannot be read yet.",
    noFolder: "The log folder is missing.",
    empty: "The log is empty: no pass logged yet.",
    notRunning: "The guard does not run: nothing keeps SELinux enforcing. A reboot starts it.",
    unreachable: "The phone could not be asked.",
    already: "found enforcing",
    switched: "switched back",
    failed: "could not switch",
    entries: "Newest entries",
  },
};

const language = navigator.language.toLowerCase().startsWith("zh") ? "zh" : "en";
const texts = TEXTS[language];
const $ = (selector) => document.querySelector(selector);
let refreshes = 0;

// action.sh state: NAME=VALUE lines.
function parseState(output) {
  const state = {};
  for (const line of output.split("\n")) {
    const equals = line.indexOf("=");
    if (equals > 0) state[line.slice(0, equals)] = line.slice(equals + 1);
  }
  return state;
}

// An entry is the time, a space and one of the status messages.
function parseLog(output) {
  return output.split("\n").filter((line) => line !== "").map((line) => {
    for (const [message, kind] of Object.entries(KINDS)) {
      if (line.endsWith(" " + message)) return { line, kind, time: line.slice(0, -message.length - 1) };
    }
    return { line, kind: "other", time: "" };
  });
}

function show(element, text) {
  element.textContent = text;
  element.hidden = text === "";
}

function showGuard(state) {
  let text = texts.guardNotRunning;
  if (state.guard) {
    const since = new Date(Number(state.guard_since) * 1000).toLocaleString(language);
    text = texts.guardRunning(state.guard, since);
    if (!state.supervisor) text += ` · ${texts.guardWaiting}`;
  }
  show($("#guard"), text);
  show($("#mode"), texts.mode(state.mode || "?"));
}

function showTimeline(entries) {
  const marks = $("#marks");
  marks.replaceChildren();
  marks.setAttribute("viewBox", `0 0 ${Math.max(entries.length, 1)} 1`);
  entries.forEach((entry, index) => {
    const mark = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    mark.setAttribute("x", index);
    mark.setAttribute("width", 1);
    mark.setAttribute("height", 1);
    mark.setAttribute("class", entry.kind);
    marks.append(mark);
  });
  $("#first").textContent = entries.length ? entries[0].time : "";
  $("#last").textContent = entries.length ? entries[entries.length - 1].time : "";
  for (const kind of ["already", "switched", "failed"]) {
    $(`#counts .${kind} .label`).textContent = texts[kind];
    $(`#counts .${kind} b`).textContent = entries.filter((entry) => entry.kind === kind).length;
  }
  $("#timeline").hidden = entries.length === 0;

  const list = $("#entry-list");
  list.replaceChildren(...entries.slice(-NEWEST).reverse().map((entry) => {
    const item = document.createElement("li");
    item.textContent = entry.line;
    item.className = entry.kind;
    return item;
  }));
  $("#entries").hidden = entries.length === 0;
}

async function refresh() {
  const notices = [];
  let entries = [];
  const state = await exec(STATE_COMMAND);
  if (state.errno !== 0) {
    notices.push(texts.unreachable);
  } else {
    const facts = parseState(state.stdout);
    showGuard(facts);
    if (!facts.guard) notices.push(texts.notRunning);
    if (facts.log === "locked") notices.push(texts.locked);
    if (facts.log === "no-folder") notices.push(texts.noFolder);
    if (facts.log === "empty") notices.push(texts.empty);
    if (facts.log === "readable") {
      const log = await exec(LOG_COMMAND);
      if (log.errno === 0) entries = parseLog(log.stdout);
    }
  }
  const newest = entries.filter((entry) => entry.time !== "").pop();
  show($("#newest"), newest ? texts.newest(newest.time) : "");
  show($("#notice"), notices.join(" "));
  showTimeline(entries);
  document.body.dataset.refreshes = ++refreshes;
}

document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
$("#refresh").textContent = texts.refresh;
$("#entries h2").textContent = texts.entries;
$("#refresh").addEventListener("click", refresh);
setInterval(() => {
  if (document.visibilityState === "visible") refresh();
}, MINUTE);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") refresh();
});
refresh();
