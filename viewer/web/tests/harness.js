// Browser test harness: a real mrw-dots-viewer on a free loopback port over a temporary dot
// directory, and Debian's chromium driven through playwright-core (never a downloaded browser).
import { spawn } from "node:child_process";
import { accessSync, constants, mkdirSync } from "node:fs";
import { mkdtemp, rename, rm, utimes, writeFile, mkdir } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, "../../..");

export const viewerBinary = process.env.MRW_DOTS_VIEWER
  ?? path.join(repoRoot, "build/bin/mrw-dots-viewer");
export const artifactsDir = process.env.MRW_WEB_ARTIFACTS
  ?? path.join(repoRoot, "build/viewer/web/tests/artifacts");

export const CHROMIUM_FLAGS = [
  "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export function findChromium() {
  if (process.env.MRW_CHROMIUM) return process.env.MRW_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("chromium not found on PATH (or set MRW_CHROMIUM)");
}

export async function launchBrowser() {
  // The sandbox cannot start as root; elsewhere it stays on.
  const root = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !root,
    args: root ? [...CHROMIUM_FLAGS, "--no-sandbox"] : CHROMIUM_FLAGS,
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function makeDotDir() {
  return mkdtemp(path.join(tmpdir(), "mrw-web-test-"));
}

// Writes a dot file the way dumps arrive: written beside, then renamed into place. mtimeMs sets
// the modification time (the "creation_time" the page sorts by).
export async function putDot(dir, name, content, mtimeMs) {
  const target = path.join(dir, name);
  await mkdir(path.dirname(target), { recursive: true });
  const temp = path.join(path.dirname(target), `.${path.basename(target)}.part`);
  await writeFile(temp, content);
  if (mtimeMs !== undefined) await utimes(temp, mtimeMs / 1000, mtimeMs / 1000);
  await rename(temp, target);
}

// Viewers still running when the test process ends (a crash, an interrupted run) go with it.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

// Starts the viewer on a fresh port (or the given one) and waits until it answers HTTP.
export async function startViewer(dotdir, { port } = {}) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const chosen = port ?? await freePort();
    const child = spawn(viewerBinary, ["-a", "127.0.0.1", "-p", String(chosen), "-d", dotdir], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, NO_COLOR: "1" },
    });
    let log = "";
    child.stdout.on("data", (d) => { log += d; });
    child.stderr.on("data", (d) => { log += d; });
    running.add(child);
    const exited = new Promise((resolve) => child.once("exit", resolve));
    exited.then(() => running.delete(child));
    const url = `http://127.0.0.1:${chosen}`;
    const deadline = Date.now() + 10000;
    let up = false;
    let gone = false;
    exited.then(() => { gone = true; });
    while (!up && !gone && Date.now() < deadline) {
      try {
        // Our own process must be the one answering: a viewer that finds the port's instance
        // lock taken hands over to that instance and exits.
        up = (await fetch(`${url}/`)).ok && log.includes("is single: true");
        if (!up) await delay(25);
      } catch {
        await delay(25);
      }
    }
    const viewer = {
      url, port: chosen, dotdir, process: child,
      get log() { return log; },
      async stop() {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      },
    };
    if (up) return viewer;
    await viewer.stop();
    if (port !== undefined || !gone) throw new Error(`viewer did not start on ${url}:\n${log}`);
  }
  throw new Error("viewer did not start on three ports");
}

const CLOCK_START = Date.UTC(2026, 0, 1);

export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

// One viewer over a fresh dot directory with the given files, and a page in its own browser
// context whose console errors are collected. Everything is undone by t.after.
// With paused, the page's clock stands still from the start: its timers run only through
// page.clock.runFor.
export async function openViewer(t, browser, files = [], { paused = false, url = "/" } = {}) {
  const dotdir = await makeDotDir();
  for (const f of files) await putDot(dotdir, f.name, f.content, f.mtime);
  const viewer = await startViewer(dotdir);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const consoleMessages = [];
  page.on("console", (msg) => consoleMessages.push({ type: msg.type(), text: msg.text() }));
  page.on("pageerror", (err) => consoleMessages.push({ type: "pageerror", text: String(err) }));
  t.after(async () => {
    await context.close();
    await viewer.stop();
    await rm(dotdir, { recursive: true, force: true });
  });
  await page.clock.install({ time: CLOCK_START });
  if (paused) await page.clock.pauseAt(CLOCK_START + 1000);
  await page.goto(viewer.url + url);
  return { viewer, page, dotdir, consoleMessages };
}

// Ids of the cards on the page, folder by folder, in page order.
export function listing(page) {
  return page.evaluate(() => [...document.querySelectorAll("#pipelines > .wrap-collabsible")].map(
    (folder) => ({
      key: folder.querySelector(".lbl-toggle").textContent,
      cards: [...folder.querySelectorAll(".pipelineDiv")]
        .filter((c) => c.style.display !== "none").map((c) => c.id),
    })));
}

// Opens a folder unless it is open already (a folder alone on the page opens by itself).
export async function openFolder(page, key) {
  const open = await page.evaluate((k) => document.getElementById(`collapsible-${k}`).checked, key);
  if (!open) await page.click(`label[for='collapsible-${key}']`);
}

export function waitForCards(page, count) {
  return page.waitForFunction(
    (n) => document.querySelectorAll("#pipelines .pipelineDiv").length === n, count);
}

export function dot(name, extra = "") {
  return `digraph "${name}" {\n  a [label="${name} src"];\n  b [label="sink"];\n  a -> b;${extra}\n}\n`;
}
