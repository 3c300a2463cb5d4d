// Opens the module's page in headless Chromium the way a root manager shows
// it, on a phone-sized screen, refreshes it with its button, lets a minute
// pass while it is shown and another while it is hidden, shows it again, and
// prints what it showed as JSON: only what is drawn counts as shown.
//   node look.mjs URL LANGUAGE [SCREENSHOT]
// The manager's API (window.ksu) is a stand-in that posts each command to the
// page's own server, at /exec; with MANAGER_API=missing there is none, with
// MANAGER_API=throwing its exec throws. NODE_MODULES: where puppeteer-core is
// installed; CHROMIUM: the browser, else chromium on PATH.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(join(process.env.NODE_MODULES, "/"));
const puppeteer = require("puppeteer-core");
const [url, language, screenshot] = process.argv.slice(2);
const api = process.env.MANAGER_API || "";
const VIEWPORT = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true };
const chromium = process.env.CHROMIUM
  || execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();

// What is drawn, as it is drawn: rendered text (innerText keeps only the
// spaces that the page's white-space keeps), null where nothing is drawn.
function shown() {
  const drawn = (element) => element.checkVisibility();
  const text = (selector) => {
    const element = document.querySelector(selector);
    return drawn(element) ? element.innerText : null;
  };
  const all = (selector) => [...document.querySelectorAll(selector)].filter(drawn);
  const marks = document.querySelector("#marks").getBoundingClientRect();
  return {
    guard: text("#guard"),
    mode: text("#mode"),
    newest: text("#newest"),
    notice: text("#notice"),
    timeline: drawn(document.querySelector("#timeline")),
    first: text("#first"),
    last: text("#last"),
    counts: all("#counts li").map((item) => item.innerText),
    swatches: all("#counts li").map((item) => getComputedStyle(item, "::before").backgroundColor),
    marksRight: marks.right,
    pageWidth: document.documentElement.scrollWidth,
    entries: all("#entry-list li").map((item) => item.innerText),
    switchesTitle: text("#switches h2"),
    switches: all("#switch-list li").map((item) => item.innerText),
    switchNewest: text("#switch-newest"),
    switchSaid: text("#switch-said"),
    policyTitle: text("#policy h2"),
    policy: all("#policy-list li").map((item) => item.innerText),
    policySaid: text("#policy-said"),
    policyOwn: text("#policy-own"),
    policyLoads: all("#policy-loads-list li").map((item) => item.innerText),
    title: document.title,
    lang: document.documentElement.lang,
    injected: document.querySelectorAll("#injected, img, script:not([src])").length,
  };
}

// The colours of the timeline's middle row as drawn, a "#rrggbb" per device
// pixel, read from a screenshot of it. It is decoded where it was taken: a
// page opened beside would hide this one.
async function chart(page) {
  const box = await page.evaluate(() => {
    const marks = document.querySelector("#marks");
    const { x, y, width, height } = marks.getBoundingClientRect();
    return marks.checkVisibility() ? { x, y, width, height } : null;
  });
  if (!box) return [];
  const png = await page.screenshot({ clip: box, encoding: "base64" });
  return page.evaluate(async (data) => {
    const bytes = Uint8Array.from(atob(data), (character) => character.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const row = context.getImageData(0, Math.floor(image.height / 2), image.width, 1).data;
    return Array.from({ length: image.width }, (_, x) => "#" + [0, 1, 2]
      .map((channel) => row[4 * x + channel].toString(16).padStart(2, "0")).join(""));
  }, png);
}

const profile = mkdtempSync(join(tmpdir(), "look-"));
const browser = await puppeteer.launch({
  executablePath: chromium,
  userDataDir: profile,
  headless: true,
  args: [
    "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    // The phone's language, as its WebView reports it to the page.
    `--accept-lang=${language}`,
    // Chromium will not start as root with its sandbox.
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
  ],
});
try {
  const page = await browser.newPage();
  await page.setViewport(VIEWPORT);
  const requests = [];
  const problems = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("dialog", (dialog) => problems.push(`dialog: ${dialog.message()}`) && dialog.dismiss());
  await page.evaluateOnNewDocument((api) => {
    // Time stands still: the page's timers wait for minutePassed().
    const timers = [];
    window.setInterval = (tick, delay) => timers.push({ tick, delay });
    window.timerDelays = () => timers.map((timer) => timer.delay);
    window.minutePassed = () => timers.filter((timer) => timer.delay === 60000)
      .forEach((timer) => timer.tick());
    // The manager hides the page and shows it again, and only it: the
    // browser's own changes (as it closes, say) do not reach the page.
    let visibility = "visible";
    Object.defineProperty(Document.prototype, "visibilityState", { get: () => visibility });
    window.addEventListener("visibilitychange", (event) => {
      if (event.isTrusted) event.stopImmediatePropagation();
    }, true);
    window.showPage = (state) => {
      visibility = state;
      document.dispatchEvent(new Event("visibilitychange"));
    };
    if (api === "missing") return;
    window.ksu = {
      exec(command, options, callback) {
        if (api === "throwing") throw new Error("exec refused");
        fetch("/exec", { method: "POST", body: command })
          .then((response) => response.json())
          .then(({ errno, stdout, stderr }) => window[callback](errno, stdout, stderr));
      },
    };
  }, api);
  const refreshed = (count) => page.waitForSelector(`body[data-refreshes='${count}']`);
  const refreshes = () => page.evaluate(() => Number(document.body.dataset.refreshes));
  await page.goto(url);
  await refreshed(1);
  const first = await page.evaluate(shown);
  const clicked = Date.now();
  await page.click("#refresh");
  await refreshed(2);
  const refreshMs = Date.now() - clicked;
  const again = await page.evaluate(shown);
  const colours = await chart(page);
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  const timers = await page.evaluate(() => window.timerDelays());
  await page.evaluate(() => window.minutePassed());
  await refreshed(3);
  await page.evaluate(() => window.showPage("hidden"));
  await page.evaluate(() => window.minutePassed());
  await new Promise((resolve) => setTimeout(resolve, 500));
  const whileHidden = await refreshes() - 3;
  await page.evaluate(() => window.showPage("visible"));
  await refreshed(4 + whileHidden);
  const reported = await page.evaluate(() => navigator.language);
  console.log(JSON.stringify({
    first, again, chart: colours, refreshMs, whileHidden, screenWidth: VIEWPORT.width, timers,
    requests, problems, language: reported,
  }));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
