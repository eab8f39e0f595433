// Benchmark: a 300-element pipeline graph (600 pads, 299 caps-labelled links) in the list page's
// overlay. Reports the time from opening the overlay until it is laid out, drawn and interactive
// (the next frame after the overlay's set-up), how many "dot" layouts that took, the time of
// highlighting a chain of half the graph (until the next frame), and, measured in the same run
// (a page of its own, warmed up alike) as the baseline, the bare d3-graphviz render of the same text and native dot -Tsvg.
// Usage: node bench/web/overlay.js [elements] (after a build; MRW_DOTS_VIEWER overrides the binary).
import { execFileSync } from "node:child_process";
import { rm } from "node:fs/promises";
import { launchBrowser, makeDotDir, putDot, startViewer } from "../../viewer/web/tests/harness.js";
import { pipelineDot } from "../../viewer/web/tests/pipeline-dot.js";

const elements = Number(process.argv[2] ?? 300);
const runs = 5;
// One element's pads are left untied, so the chain of its sink pad lights half the graph and the
// other half is dimmed and drawn underneath.
const cut = Math.floor(elements / 2);
const text = pipelineDot("bench", elements, { everyPad: true })
  .replace(`  e${cut}_sink -> e${cut}_src [style="invis"];\n`, "");
const name = "bench.dot";

function nativeDot() {
  const start = performance.now();
  execFileSync("dot", ["-Tsvg", "-o", "/dev/null"], { input: text });
  return performance.now() - start;
}

async function openPage(browser, viewer) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // The card's own preview would render the same graph meanwhile: previews stay off here.
  await page.addInitScript(() => {
    window.IntersectionObserver = class { observe() {} unobserve() {} disconnect() {} };
  });
  await page.goto(viewer.url);
  await page.waitForFunction((n) => document.getElementById(n), name);
  // Graphviz warmed up alike for both renders, and every layout counted by engine.
  await page.evaluate(async () => {
    const graphviz = await Graphviz.load();
    graphviz.layout("digraph { a -> b }", "svg", "dot");
    const proto = Object.getPrototypeOf(graphviz);
    const layout = proto.layout;
    window.__engines = [];
    proto.layout = function (t, format, engine, ...rest) {
      if (t) window.__engines.push(engine ?? "dot");
      return layout.call(this, t, format, engine, ...rest);
    };
  });
  return page;
}

const FRAME = "new Promise((resolve) => requestAnimationFrame(() => resolve()))";

// Bare d3-graphviz: layout and drawing in one, zoom and fit on, in a block of the overlay's size
// and with the overlay's graph stylesheet.
async function measureBare(browser, viewer) {
  const page = await openPage(browser, viewer);
  const bare = await page.evaluate(async ({ dotText, frameCode }) => {
    const frame = () => eval(frameCode);
    const box = document.createElement("div");
    box.id = "graph"; // the graph stylesheet (font, dark theme) applies as in the overlay
    box.style.cssText = "position:fixed;inset:0;width:1280px;height:750px;z-index:99";
    document.body.appendChild(box);
    const start = performance.now();
    await new Promise((resolve) => {
      d3.select(box).graphviz({ useWorker: false, zoom: true, fit: true }).on("end", resolve).renderDot(dotText);
    });
    await frame();
    return performance.now() - start;
  }, { dotText: text, frameCode: FRAME });
  await page.close();
  return bare;
}

// The overlay: from the card's click until its set-up has run and a frame is drawn; then the
// highlight of the cut element's sink pad, until the next frame.
async function measureOverlay(browser, viewer) {
  const page = await openPage(browser, viewer);
  const result = await page.evaluate(async ({ card, pad, frameCode }) => {
    const frame = () => eval(frameCode);
    let ready = null;
    const onSvgReady = SvgOverlayManager.prototype.onSvgReady;
    SvgOverlayManager.prototype.onSvgReady = function () {
      onSvgReady.call(this);
      ready = performance.now();
    };
    const start = performance.now();
    document.getElementById(card).click();
    while (ready === null) await frame();
    await frame();
    const overlay = performance.now() - start;
    const dotLayouts = window.__engines.filter((e) => e === "dot").length;

    const node = document.querySelector(`#graph g.node[data-name='${pad}']`);
    const hlStart = performance.now();
    node.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    await frame();
    const highlight = performance.now() - hlStart;
    const groups = [...document.querySelectorAll("#graph g.node")];
    return { overlay, dotLayouts, highlight, pads: groups.length,
      lit: groups.filter((g) => g.style.opacity === "1").length,
      links: document.querySelectorAll("#graph g.edge").length };
  }, { card: name, pad: `e${cut}_sink`, frameCode: FRAME });
  await page.close();
  return result;
}

const dotdir = await makeDotDir();
await putDot(dotdir, name, text);
const viewer = await startViewer(dotdir);
const browser = await launchBrowser();
try {
  const results = [];
  for (let i = 0; i < runs; i++) {
    results.push({ bare: await measureBare(browser, viewer), ...await measureOverlay(browser, viewer), native: nativeDot() });
  }
  const median = (key) => results.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs / 2)];
  const ms = (v) => `${v.toFixed(0)} ms`;
  const r = results[0];
  console.log(`graph: ${elements} elements, ${r.pads} pads, ${r.links} drawn links; median of ${runs} runs`);
  console.log(`native dot -Tsvg              ${ms(median("native"))}`);
  console.log(`bare d3-graphviz render       ${ms(median("bare"))}`);
  console.log(`overlay laid out, interactive ${ms(median("overlay"))} (dot layouts per overlay: ${r.dotLayouts})`);
  console.log(`highlight of a chain          ${ms(median("highlight"))} (${r.lit} of ${r.pads} pads lit)`);
  console.log(`ratio overlay / bare render: ${(median("overlay") / median("bare")).toFixed(2)}`);
  const met = median("overlay") < 1000 && median("highlight") < 100 && results.every((x) => x.dotLayouts === 1);
  console.log(`targets (overlay under 1000 ms, one layout, highlight under 100 ms): ${met ? "met" : "NOT met"}`);
} finally {
  await browser.close();
  await viewer.stop();
  await rm(dotdir, { recursive: true, force: true });
}
