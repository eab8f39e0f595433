// Takes the two screenshots of images/ from a real viewer with sample dumps, through the test
// harness. Run by hand after the interface changes: node art/take-screenshots.js.
import { rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, makeDotDir, putDot, startViewer } from "../tests/harness.js";
import { pipelineDot } from "../tests/pipeline-dot.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const imagesDir = path.join(here, "../images");

const dotdir = await makeDotDir();
const names = ["recorder/0.00.01-state-playing.dot", "recorder/0.00.02-state-paused.dot",
  "camera-preview.dot", "transcode/0.01.10-error.dot", "transcode/0.01.09-state-ready.dot"];
let time = Date.UTC(2026, 5, 1);
for (const [i, name] of names.entries()) {
  await putDot(dotdir, name, pipelineDot(path.basename(name, ".dot"), 3 + i, { everyPad: true }), time);
  time += 60_000;
}
const viewer = await startViewer(dotdir);
const browser = await launchBrowser();
try {
  const wide = await browser.newPage({ viewport: { width: 1331, height: 830 }, deviceScaleFactor: 2 });
  await wide.goto(viewer.url);
  await wide.waitForFunction((n) => document.querySelectorAll(".pipelineDiv").length === n, names.length);
  await wide.click("label[for='collapsible-/transcode/']");
  await wide.waitForFunction(() => document.querySelectorAll(".preview svg").length >= 2);
  await wide.waitForTimeout(500);
  await wide.screenshot({ path: path.join(imagesDir, "mrw-dots-viewer.jpeg"), type: "jpeg", quality: 80 });

  const video = await browser.newPage({ viewport: { width: 1280, height: 707 } });
  await video.goto(`${viewer.url}/?pipeline=${encodeURIComponent(names[3])}`);
  // The finished overlay: a chain highlighted from its middle pad and a link's caps shown.
  await video.waitForFunction(() => document.querySelector("#graph svg g.node[data-name]")
    && document.querySelector("#graph svg title")?.textContent === "");
  await video.evaluate(() => document.querySelector("#graph g.node[data-name='e2_sink']")
    .dispatchEvent(new MouseEvent("click", { bubbles: true })));
  const label = await video.evaluate(() => {
    const text = [...document.querySelectorAll("#graph g.edge text")].find((t) => t.textContent === "video/x-raw");
    const r = text.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await video.mouse.move(label.x, label.y);
  await video.waitForTimeout(500);
  await video.screenshot({ path: path.join(imagesDir, "mrw-dots-viewer-video.jpeg"), type: "jpeg", quality: 80 });
} finally {
  await browser.close();
  await viewer.stop();
  await rm(dotdir, { recursive: true, force: true });
}
