// Benchmark: a 300-element pipeline graph (600 pads, 299 caps-labelled links) in the list page's
// overlay, against the bare d3-graphviz render of the same text measured in the same run.
//
// Every time runs until the frame after the work has been drawn: a requestAnimationFrame and then
// a task, which runs only once that frame's style, layout and paint are done (a bare
// requestAnimationFrame fires before them and would leave the drawing out).
// - bare render: d3-graphviz with zoom and fit, no transition, into a block of the overlay's size
//   under the overlay's graph stylesheet, in a page of its own with Graphviz warmed up alike;
//   one "dot" layout straight to SVG.
// - overlay: from the card's click until the overlay's set-up has run and its frame is drawn;
//   the Graphviz runs it made are counted (one "dot" layout is the rule). What only tooltips and
//   highlighting need is read after that frame; the time until it is done is given too.
// - highlight: from an idle, drawn and prepared overlay, a click on a pad until the frame is
//   drawn. One element's pads are left untied, so its sink pad lights the upstream half and its
//   source pad the downstream half; the clicks alternate between the two, so every highlight
//   relights half the graph and dims the other half (the drawing order of what does not overlap
//   is put right later, in idle time, which the 50 ms pause before each click leaves room for).
//   The first highlight of an overlay is reported on its own, the others as their median.
// Usage: node bench/web/overlay.js [elements] [runs] (after a build; MRW_DOTS_VIEWER overrides
// the binary).
import { execFileSync } from "node:child_process";
import { rm } from "node:fs/promises";
import { cpus, loadavg } from "node:os";
import { launchBrowser, makeDotDir, putDot, startViewer } from "../../viewer/web/tests/harness.js";
import { pipelineDot } from "../../viewer/web/tests/pipeline-dot.js";

const elements = Number(process.argv[2] ?? 300);
const runs = Number(process.argv[3] ?? 9);
const highlights = 9;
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
  await page.addInitScript(() => {
    // The card's own preview would render the same graph meanwhile: previews stay off here.
    window.IntersectionObserver = class { observe() {} unobserve() {} disconnect() {} };
    // Resolves with the time once the next frame has been drawn.
    window.__painted = () => new Promise((resolve) => requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now());
      channel.port2.postMessage(0);
    }));
  });
  await page.goto(viewer.url);
  await page.waitForFunction((n) => document.getElementById(n), name);
  // Warmed up alike for both renders: Graphviz, and d3-graphviz by a small graph drawn as a list
  // preview draws it (on the list page the previews have run before an overlay opens). From
  // then on every Graphviz run is timed by format and engine.
  await page.evaluate(async (warmText) => {
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;left:0;top:0;width:300px;height:200px";
    document.body.appendChild(box);
    await new Promise((resolve) => {
      d3.select(box).graphviz({ useWorker: false, zoom: false, fit: true }).on("end", resolve).renderDot(warmText);
    });
    await window.__painted();
    box.remove();
    const graphviz = await Graphviz.load();
    const proto = Object.getPrototypeOf(graphviz);
    const layout = proto.layout;
    window.__runs = [];
    proto.layout = function (t, format, engine, ...rest) {
      const start = performance.now();
      try {
        return layout.call(this, t, format, engine, ...rest);
      } finally {
        if (t) window.__runs.push({ what: `${format ?? "svg"}/${engine ?? "dot"}`, ms: performance.now() - start });
      }
    };
  }, pipelineDot("warm", 5, { everyPad: true }));
  await page.evaluate(() => window.__painted());
  return page;
}

async function measureBare(browser, viewer) {
  const page = await openPage(browser, viewer);
  const bare = await page.evaluate(async (dotText) => {
    const box = document.createElement("div");
    box.id = "graph"; // the graph stylesheet (font, dark theme) applies as in the overlay
    box.style.cssText = "position:fixed;inset:0;width:1280px;height:750px;z-index:99";
    document.body.appendChild(box);
    await window.__painted();
    const start = performance.now();
    await new Promise((resolve) => {
      d3.select(box).graphviz({ useWorker: false, zoom: true, fit: true }).on("end", resolve).renderDot(dotText);
    });
    return { ms: await window.__painted() - start, runs: window.__runs };
  }, text);
  await page.close();
  return bare;
}

async function measureOverlay(browser, viewer) {
  const page = await openPage(browser, viewer);
  const result = await page.evaluate(async ({ card, pads, count }) => {
    const ready = new Promise((resolve) => {
      const onSvgReady = SvgOverlayManager.prototype.onSvgReady;
      SvgOverlayManager.prototype.onSvgReady = function () {
        const t0 = performance.now();
        onSvgReady.call(this);
        window.__setUp = performance.now() - t0;
        resolve(this);
      };
    });
    const start = performance.now();
    document.getElementById(card).click();
    const manager = await ready;
    const overlay = await window.__painted() - start;
    const runsAtPaint = window.__runs.map((r) => r.what);
    // What only tooltips and highlighting need follows in idle time.
    await manager.prepared;
    const prepared = performance.now() - start;
    const runs = window.__runs;

    const idle = async () => {
      await window.__painted();
      await new Promise((resolve) => setTimeout(resolve, 50));
    };
    const times = [];
    for (let i = 0; i < count; i++) {
      await idle();
      const node = document.querySelector(`#graph g.node[data-name='${pads[i % 2]}']`);
      const t0 = performance.now();
      node.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      times.push(await window.__painted() - t0);
    }
    // As the last highlight left it.
    const groups = [...document.querySelectorAll("#graph g.node")];
    return { overlay, setUp: window.__setUp, prepared, runsAtPaint, runs, first: times[0], rest: times.slice(1), pads: groups.length,
      lit: groups.filter((g) => getComputedStyle(g).opacity === "1").length,
      links: document.querySelectorAll("#graph g.edge").length };
  }, { card: name, pads: [`e${cut}_sink`, `e${cut}_src`], count: highlights });
  await page.close();
  return result;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};
const ms = (v) => `${v.toFixed(0)} ms`;
const runsOf = (list, what) => list.filter((r) => r.what === what);

const dotdir = await makeDotDir();
await putDot(dotdir, name, text);
const viewer = await startViewer(dotdir);
const browser = await launchBrowser();
const loadBefore = loadavg()[0];
try {
  const results = [];
  for (let i = 0; i < runs; i++) {
    // Alternating order, so that neither side always meets a warmer or a busier machine.
    const bare = i % 2 ? await measureBare(browser, viewer) : null;
    const overlay = await measureOverlay(browser, viewer);
    results.push({ bare: bare ?? await measureBare(browser, viewer), overlay, native: nativeDot() });
  }
  const o = results[0].overlay;
  const by = (f) => median(results.map(f));
  const bareMs = by((r) => r.bare.ms);
  const overlayMs = by((r) => r.overlay.overlay);
  const firstMs = by((r) => r.overlay.first);
  const highlightMs = median(results.flatMap((r) => r.overlay.rest));
  const graphvizRuns = (list) => list.map((x) => x.what ?? x).join(", ");
  const dotLayouts = (list) => list.filter((x) => x.what.endsWith("/dot")).length;
  const layouts = results.map((r) => dotLayouts(r.overlay.runs));
  const bareLayouts = results.map((r) => dotLayouts(r.bare.runs));
  const timeOf = (what) => by((r) => runsOf(r.overlay.runs, what).reduce((s, x) => s + x.ms, 0));
  // Each overlay against the bare render measured next to it, and the ratio of the medians.
  const pairRatio = by((r) => r.overlay.overlay / r.bare.ms);

  // Every figure is wall time: on a shared machine the load changes them more than anything.
  console.log(`machine: ${cpus().length} cores, load average ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after`);
  console.log(`graph: ${elements} elements, ${o.pads} pads, ${o.links} drawn links; median of ${runs} runs`);
  console.log(`native dot -Tsvg               ${ms(by((r) => r.native))}`);
  console.log(`bare d3-graphviz render        ${ms(bareMs)} (dot layouts: ${bareLayouts.join(",")}; `
    + `of it the layout ${ms(by((r) => runsOf(r.bare.runs, "svg/dot").reduce((s, x) => s + x.ms, 0)))})`);
  console.log(`overlay drawn, interactive     ${ms(overlayMs)} (Graphviz runs before its frame: `
    + `${graphvizRuns(o.runsAtPaint)}; svg/dot ${ms(timeOf("svg/dot"))}; the overlay's own set-up before `
    + `that frame ${ms(by((r) => r.overlay.setUp))})`);
  console.log(`overlay caps and links read    ${ms(by((r) => r.overlay.prepared))} after the click, in idle time `
    + `(Graphviz runs in all: ${graphvizRuns(o.runs)}; json0/nop ${ms(timeOf("json0/nop"))})`);
  console.log(`highlight of a chain, first    ${ms(firstMs)}`);
  console.log(`highlight of a chain, median   ${ms(highlightMs)} of ${results.length * (highlights - 1)} `
    + `(${o.lit} of ${o.pads} pads lit, half the graph relit each time)`);
  const each = (f) => results.map((r) => f(r).toFixed(0)).join(" ");
  console.log(`each run (ms): bare ${each((r) => r.bare.ms)}; overlay ${each((r) => r.overlay.overlay)}; `
    + `first highlight ${each((r) => r.overlay.first)}`);
  console.log(`ratio overlay / bare render: ${(overlayMs / bareMs).toFixed(3)} of the medians, `
    + `${pairRatio.toFixed(3)} the median of the ${runs} pairs`);
  const met = overlayMs <= 1.05 * bareMs && highlightMs < 100 && firstMs < 100 && layouts.every((n) => n === 1);
  console.log(`targets (overlay within 1.05 x the bare render, one dot layout, highlight under 100 ms): `
    + `${met ? "met" : "NOT met"}`);
} finally {
  await browser.close();
  await viewer.stop();
  await rm(dotdir, { recursive: true, force: true });
}
