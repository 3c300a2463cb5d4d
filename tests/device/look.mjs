// Opens the module's page in headless Chromium the way a root manager shows
// it, on a phone-sized screen, refreshes it with its button and then lets a
// minute pass, and prints what it showed as JSON.
//   node look.mjs URL LANGUAGE [SCREENSHOT]
// The manager's API (window.ksu) is a stand-in that posts each command to the
// page's own server, at /exec. NODE_MODULES: where puppeteer-core is installed;
// CHROMIUM: the browser, else chromium on PATH.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(join(process.env.NODE_MODULES, "/"));
const puppeteer = require("puppeteer-core");
const [url, language, screenshot] = process.argv.slice(2);
const chromium = process.env.CHROMIUM
  || execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();

function shown() {
  const text = (selector) => {
    const element = document.querySelector(selector);
    return element.hidden ? null : element.textContent;
  };
  const marks = document.querySelector("#marks").getBoundingClientRect();
  return {
    guard: text("#guard"),
    mode: text("#mode"),
    newest: text("#newest"),
    notice: text("#notice"),
    timeline: !document.querySelector("#timeline").hidden,
    first: document.querySelector("#first").textContent,
    last: document.querySelector("#last").textContent,
    counts: [...document.querySelectorAll("#counts li")].map((item) => item.textContent),
    marks: [...document.querySelectorAll("#marks rect")].map((mark) => mark.getAttribute("class")),
    marksRight: marks.right,
    screenWidth: window.innerWidth,
    pageWidth: document.documentElement.scrollWidth,
    entries: [...document.querySelectorAll("#entry-list li")].map((item) => item.textContent),
    title: document.title,
    lang: document.documentElement.lang,
    injected: document.querySelectorAll("#injected, img, script:not([src])").length,
  };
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
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true });
  const requests = [];
  const problems = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("dialog", (dialog) => problems.push(`dialog: ${dialog.message()}`) && dialog.dismiss());
  await page.evaluateOnNewDocument(() => {
    // Time stands still: the page's timers wait for minutePassed().
    const timers = [];
    window.setInterval = (tick, delay) => timers.push({ tick, delay });
    window.timerDelays = () => timers.map((timer) => timer.delay);
    window.minutePassed = () => timers.filter((timer) => timer.delay === 60000)
      .forEach((timer) => timer.tick());
    window.ksu = {
      exec(command, options, callback) {
        fetch("/exec", { method: "POST", body: command })
          .then((response) => response.json())
          .then(({ errno, stdout, stderr }) => window[callback](errno, stdout, stderr));
      },
    };
  });
  await page.goto(url);
  await page.waitForSelector("body[data-refreshes='1']");
  const first = await page.evaluate(shown);
  await page.click("#refresh");
  await page.waitForSelector("body[data-refreshes='2']");
  const again = await page.evaluate(shown);
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  const timers = await page.evaluate(() => window.timerDelays());
  await page.evaluate(() => window.minutePassed());
  await page.waitForSelector("body[data-refreshes='3']");
  const reported = await page.evaluate(() => navigator.language);
  console.log(JSON.stringify({ first, again, timers, requests, problems, language: reported }));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
