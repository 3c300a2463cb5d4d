// The guard at a glance: its state, the SELinux mode now, who switched
// SELinux to permissive, and the log as a timeline. It runs one fixed command
// that only reads, the one that the Action button runs for its text (the
// facts and the log's newest day, read once, each line of the log with its
// kind), and shows whatever the log and the guard's record of switches hold
// as text.
import { exec } from "./kernelsu.js";

const STATE_COMMAND = "sh /data/adb/modules/vuzev/action.sh state";
// A column of the timeline that covers several passes shows the worst.
const WORST = ["other", "already", "switched", "failed"];
const NEWEST = 10;
// The most of a line that is not an entry that is shown.
const SHOWN = 160;
// The most of a field of the record of switches that is shown: more than
// the guard keeps.
const SHOWN_FIELD = 400;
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
    disable: "模块已在管理器中停用：SELinux 不受守护。",
    remove: "模块将在下次重启时移除：SELinux 不受守护。",
    unreadable: "日志无法读取。",
    unreachable: "无法向手机查询状态。",
    unanswered: (time, seconds) => `root 管理器的 su 无响应（最近 ${time}）：命令 ${seconds} 秒后即被终止，守护继续。`,
    logTaken: (count, time) => `日志文件夹最近一小时内被删除 ${count} 次（最近 ${time}）：有人在删除守护的日志，守护每次都重建它。`,
    logChanged: "日志与守护的记录不符：其中的条目被改动、删除或添加过（各计数来自守护自己的记录）。",
    switches: "切换为宽容模式者（自守护启动以来，最新在前）",
    origin: (count, who, time) => `${count}× ${who} · 最近 ${time}`,
    moreOrigins: (count) => `另有 ${count} 个`,
    newestSwitch: (time, details) => `最近一次：${time} ${details}`,
    noSwitch: "自守护启动以来没有切换为宽容模式的记录。",
    switchesUnreadable: "切换记录无法读取。",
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
    disable: "Switched off in the manager: SELinux is not guarded.",
    remove: "To be removed at the next reboot: SELinux is not guarded.",
    unreadable: "The log cannot be read.",
    unreachable: "The phone could not be asked.",
    unanswered: (time, seconds) =>
      `The root manager's su does not answer (last at ${time}): its commands are ended after ${seconds} s, and the guard goes on.`,
    logTaken: (count, time) =>
      `The log folder was deleted ${count} times in the last hour (last at ${time}): someone deletes the guard's log; the guard makes it again each time.`,
    logChanged:
      "The log differs from the guard's record: entries in it were changed, removed or added (the counts are the guard's own).",
    switches: "Who switched SELinux to permissive since the guard started, newest first",
    origin: (count, who, time) => `${count}× ${who} · last ${time}`,
    moreOrigins: (count) => `and ${count} more`,
    newestSwitch: (time, details) => `The newest: ${time} ${details}`,
    noSwitch: "No switch to permissive recorded since the guard started.",
    switchesUnreadable: "The record of who switched SELinux cannot be read.",
    already: "found enforcing",
    switched: "switched back",
    failed: "could not switch",
    entries: "Newest entries",
  },
};

// The policy's permissive domains, as the guard has recorded them.
const POLICY_TEXTS = {
  zh: {
    title: "SELinux 策略中的宽容域",
    every: "所有类型（permissive *）：SELinux 虽显示 Enforcing，实际上什么都不强制",
    domain: (domain, since, who, details) => `${domain} · 始于 ${since} · 要求者：${who} · ${details}`,
    runs: (pid) => `现在有进程在其中运行（进程 ${pid}）`,
    runsNone: "现在没有进程在其中运行",
    runsUnknown: "无法得知是否有进程在其中运行：读不到任何进程的 SELinux 上下文",
    beyond: "SELinux 虽显示 Enforcing，对这些域中的进程只记录、不拒绝。",
    more: (count) => `另有 ${count} 个`,
    none: "除本机与管理器自有的以外没有宽容域。",
    own: (names) => `本机与管理器自有的宽容域（不算问题）：${names || "无"}`,
    loads: "未增加宽容域的策略加载（最新在前）",
    load: (time, who, details) => `${time} ${who} · ${details}`,
    unreadable: (why) => `无法读取策略：${why}`,
    recordUnreadable: "宽容域的记录无法读取。",
  },
  en: {
    title: "Permissive domains in SELinux's policy",
    every: "Every type (permissive *): SELinux enforces nothing, though it says Enforcing",
    domain: (domain, since, who, details) => `${domain} · since ${since} · asked for by: ${who} · ${details}`,
    runs: (pid) => `a process runs in it now (process ${pid})`,
    runsNone: "no process runs in it now",
    runsUnknown: "whether a process runs in it cannot be told: no process's SELinux context can be read",
    beyond: "SELinux says Enforcing, but refuses nothing to what runs in these domains.",
    more: (count) => `and ${count} more`,
    none: "No permissive domain beyond the phone's and the manager's own.",
    own: (names) => `The phone's and the manager's own permissive domains (no fault): ${names || "none"}`,
    loads: "Policy loads that made no domain permissive, newest first",
    load: (time, who, details) => `${time} ${who} · ${details}`,
    unreadable: (why) => `The policy cannot be read: ${why}`,
    recordUnreadable: "The record of permissive domains cannot be read.",
  },
};

const language = navigator.language.toLowerCase().startsWith("zh") ? "zh" : "en";
const texts = TEXTS[language];
const policyTexts = POLICY_TEXTS[language];
const $ = (selector) => document.querySelector(selector);
let refreshes = 0;
let shownEntries = [];

// action.sh state: NAME=VALUE lines (switch=, policy_domain= and
// policy_load= once for each), then an empty line and the log's lines, each
// after its kind and a tab.
function parseState(output) {
  const end = output.indexOf("\n\n");
  const state = { switch: [], policy_domain: [], policy_load: [] };
  for (const line of (end < 0 ? output : output.slice(0, end)).split("\n")) {
    const equals = line.indexOf("=");
    if (equals <= 0) continue;
    const [name, value] = [line.slice(0, equals), line.slice(equals + 1)];
    if (Array.isArray(state[name])) state[name].push(value);
    else state[name] = value;
  }
  return { state, log: end < 0 ? "" : output.slice(end + 2) };
}

// Control codes as the Action shows them (ESC as ^[), the bidirectional
// ones, which would reorder the rest of the line, as "?", and a long line
// cut short.
function visible(line, longest = SHOWN) {
  const shown = line.slice(0, longest).replace(/[\0-\x08\x0b-\x1f\x7f-\x9f]/g, (code) => {
    const byte = code.charCodeAt(0);
    return (byte > 0x7f ? "M-^" : "^") + String.fromCharCode((byte & 0x7f) ^ 0x40);
  }).replace(/[\u202a-\u202e\u2066-\u2069]/g, "?");
  return line.length > longest ? shown + " …" : shown;
}

// An entry is a time, a space and a status without spaces; any other line
// is not the supervisor's.
function parseLog(output) {
  return output.split("\n").filter((line) => line.includes("\t")).map((tagged) => {
    const tab = tagged.indexOf("\t");
    const [kind, line] = [tagged.slice(0, tab), tagged.slice(tab + 1)];
    if (!WORST.includes(kind) || kind === "other") return { line: visible(line), kind: "other", time: "" };
    return { line, kind, time: line.slice(0, line.lastIndexOf(" ")) };
  }).filter((entry) => entry.line !== "");
}

function show(element, text) {
  element.textContent = text;
  element.hidden = text === "";
}

// A list's items, each text as text.
function showItems(list, texts) {
  list.replaceChildren(...texts.map((text) => {
    const item = document.createElement("li");
    item.textContent = text;
    return item;
  }));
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

// At most one column per device pixel: a day's 1,440 marks are narrower
// than a pixel on a phone, and a mark drawn thinner is lost.
function drawMarks() {
  const marks = $("#marks");
  const entries = shownEntries;
  const pixels = Math.floor(marks.getBoundingClientRect().width * devicePixelRatio);
  const columns = Math.min(entries.length, pixels) || entries.length;
  marks.replaceChildren();
  marks.setAttribute("viewBox", `0 0 ${Math.max(columns, 1)} 1`);
  for (let column = 0; column < columns; column++) {
    const covered = entries.slice(Math.floor(column * entries.length / columns),
      Math.floor((column + 1) * entries.length / columns));
    const kind = covered.reduce((worst, entry) =>
      WORST.indexOf(entry.kind) > WORST.indexOf(worst) ? entry.kind : worst, "other");
    const mark = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    mark.setAttribute("x", column);
    mark.setAttribute("width", 1);
    mark.setAttribute("height", 1);
    mark.setAttribute("class", kind);
    marks.append(mark);
  }
}

// Who switched SELinux to permissive, as action.sh has read the guard's
// record: each origin "COUNT<TAB>TIME<TAB>中文<TAB>English", newest first, the
// others counted, the newest switch "TIME<TAB>details"; or why the supervisor
// cannot tell, "中文<TAB>English". Outside text (another module's name, a
// command line): shown as text only.
function showSwitches(facts) {
  const field = (text) => visible(text, SHOWN_FIELD);
  const ours = (parts) => parts[language === "zh" ? 0 : 1] ?? "";
  const items = facts.switch.map((value) => value.split("\t"))
    .filter((fields) => fields.length === 4 && /^[0-9]+$/.test(fields[0]))
    .map(([count, time, ...who]) => texts.origin(count, field(ours(who)), field(time)));
  const more = Number(facts.switch_more) || 0;
  if (items.length && more > 0) items.push(texts.moreOrigins(more));
  showItems($("#switch-list"), items);
  const [time, ...details] = (facts.switch_newest || "").split("\t");
  show($("#switch-newest"), items.length && time ? texts.newestSwitch(field(time), field(details.join(" "))) : "");
  const reason = facts.cannot_tell ? facts.cannot_tell.split("\t") : [];
  let said = reason.length === 2 ? field(ours(reason)) : "";
  if (facts.switches === "unreadable") said = [said, texts.switchesUnreadable].filter(Boolean).join(" ");
  else if (!items.length && !said && facts.guard) said = texts.noSwitch;
  show($("#switch-said"), said);
  $("#switches").hidden = !items.length && !said;
}

// The permissive domains beyond the phone's and the manager's own, each
// "DOMAIN<TAB>SINCE<TAB>中文<TAB>English<TAB>details<TAB>a process in it
// now" (none: "", cannot be told: "?"), the others counted; the baseline;
// the loads that made none permissive, "TIME<TAB>中文<TAB>English<TAB>details",
// newest first; why the policy cannot be read. Outside text (another
// module's name, a command line): shown as text only.
function showPolicy(facts) {
  const field = (text) => visible(text, SHOWN_FIELD);
  const domains = (facts.policy_domain || []).map((value) => value.split("\t"))
    .filter((fields) => fields.length === 6).map(([domain, since, zh, en, details, pid]) => {
      const named = domain === "*" ? policyTexts.every : field(domain);
      const runs = pid === "?" ? policyTexts.runsUnknown
        : pid ? policyTexts.runs(field(pid)) : policyTexts.runsNone;
      return `${policyTexts.domain(named, field(since), field(language === "zh" ? zh : en), field(details))} · ${runs}`;
    });
  const more = Number(facts.policy_domains_more) || 0;
  if (domains.length && more > 0) domains.push(policyTexts.more(more));
  showItems($("#policy-list"), domains);
  const loads = (facts.policy_load || []).map((value) => value.split("\t"))
    .filter((fields) => fields.length === 4)
    .map(([time, zh, en, details]) => policyTexts.load(field(time), field(language === "zh" ? zh : en), field(details)));
  showItems($("#policy-loads-list"), loads);
  $("#policy-loads").hidden = !loads.length;
  const known = "policy_own" in facts;
  show($("#policy-own"), known ? policyTexts.own(field(facts.policy_own)) : "");
  const said = [];
  if (domains.length) said.push(policyTexts.beyond);
  else if (known && !facts.policy_unreadable) said.push(policyTexts.none);
  if (facts.policy_unreadable) said.push(policyTexts.unreadable(field(facts.policy_unreadable)));
  if (facts.policy === "unreadable") said.push(policyTexts.recordUnreadable);
  show($("#policy-said"), said.join(" "));
  $("#policy").hidden = !facts.policy || facts.policy === "none";
}

// The log's entries, and the counts of passes as action.sh counted them,
// from the guard's own record where it keeps one.
function showTimeline(entries, facts) {
  const passes = entries.filter((entry) => entry.time !== "");
  $("#first").textContent = passes.length ? passes[0].time : "";
  $("#last").textContent = passes.length ? passes[passes.length - 1].time : "";
  for (const kind of ["already", "switched", "failed"]) {
    $(`#counts .${kind} .label`).textContent = texts[kind];
    $(`#counts .${kind} b`).textContent = Number(facts[`log_${kind}`]) || 0;
  }
  $("#timeline").hidden = entries.length === 0;
  shownEntries = entries;
  drawMarks();

  const list = $("#entry-list");
  list.replaceChildren(...entries.slice(-NEWEST).reverse().map((entry) => {
    const item = document.createElement("li");
    item.textContent = entry.line;
    item.className = entry.kind;
    return item;
  }));
  $("#entries").hidden = entries.length === 0;
}

// The phone's answer, or null where the manager's API is missing, refuses or fails.
async function ask() {
  try {
    const answer = await exec(STATE_COMMAND);
    return answer.errno === 0 ? parseState(answer.stdout) : null;
  } catch {
    return null;
  }
}

async function refresh() {
  const notices = [];
  let entries = [];
  let facts = {};
  const answer = await ask();
  if (!answer) {
    notices.push(texts.unreachable);
    show($("#guard"), "");
    show($("#mode"), "");
    showSwitches({ switch: [] });
    showPolicy({});
  } else {
    facts = answer.state;
    showGuard(facts);
    if (!facts.guard) notices.push(texts.notRunning);
    // The manager's switch: the supervisor stands down while it is off.
    if (facts.flag === "disable" || facts.flag === "remove") notices.push(texts[facts.flag]);
    if (facts.su_unanswered) notices.push(texts.unanswered(facts.su_unanswered, facts.su_deadline || "?"));
    const taken = Number(facts.log_taken) || 0;
    if (taken > 0) notices.push(texts.logTaken(taken, visible(facts.log_taken_last || "?", SHOWN_FIELD)));
    if (facts.log_changed === "yes") notices.push(texts.logChanged);
    const why = { locked: texts.locked, "no-folder": texts.noFolder, empty: texts.empty,
      unreadable: texts.unreadable }[facts.log];
    if (why) notices.push(why);
    if (facts.log === "readable") entries = parseLog(answer.log);
    showSwitches(facts);
    showPolicy(facts);
  }
  const newest = entries.filter((entry) => entry.time !== "").pop();
  show($("#newest"), newest ? texts.newest(newest.time) : "");
  show($("#notice"), notices.join(" "));
  showTimeline(entries, facts);
  document.body.dataset.refreshes = ++refreshes;
}

document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
$("#refresh").textContent = texts.refresh;
$("#entries h2").textContent = texts.entries;
$("#switches h2").textContent = texts.switches;
$("#policy h2").textContent = policyTexts.title;
$("#policy-loads h3").textContent = policyTexts.loads;
$("#refresh").addEventListener("click", refresh);
window.addEventListener("resize", drawMarks);
setInterval(() => {
  if (document.visibilityState === "visible") refresh();
}, MINUTE);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") refresh();
});
refresh();
