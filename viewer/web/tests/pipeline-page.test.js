// The stand-alone pipeline page against the real viewer: its sources (file chooser, the same
// file again, drop, paste, blank paste, the one-time hand-over), the panels read from the
// rendered graph, escaping, render errors, element zoom, the resizable panel and the theme.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { artifactPath, dot, launchBrowser, openViewer } from "./harness.js";
import { MARKUP, TEE_DOT } from "./fixtures.js";
import { pipelineDot } from "./pipeline-dot.js";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const unexpectedErrors = (messages) => messages.filter(
  (m) => (m.type === "error" || m.type === "pageerror") && !m.text.includes("favicon"));

const rendered = (page, nodeTitle) => page.waitForFunction((title) =>
  [...document.querySelectorAll("#pipeline-container svg g.node > title")].some((t) => t.textContent === title)
  && document.querySelector("#info-panel .info-section"), nodeTitle);

const infoItems = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#info-panel .info-item")].map((i) => i.textContent.replace(/\s+/g, " ").trim()));

const clickGroup = (page, kind, title) => page.evaluate(([k, t]) => {
  const group = [...document.querySelectorAll(`#pipeline-container svg g.${k}`)]
    .find((g) => g.querySelector(":scope > title")?.textContent === t);
  group.dispatchEvent(new MouseEvent("click", { bubbles: true }));
}, [kind, title]);

const selected = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#pipeline-container .selected > title")].map((t) => t.textContent).sort());

// The counts Debian's own Graphviz gives for the same text: an oracle independent of the page.
function oracleCounts(text) {
  const svg = execFileSync("dot", ["-Tsvg"], { input: text }).toString();
  const count = (cls) => (svg.match(new RegExp(`<g id="[^"]*" class="${cls}"`, "g")) ?? []).length;
  return { clusters: count("cluster"), nodes: count("node"), edges: count("edge") };
}

// Runs the page clock until the animated transform of the selected group stops changing.
export async function settle(page, selector) {
  const transform = () => page.evaluate((sel) => document.querySelector(sel).getAttribute("transform"), selector);
  let last = await transform();
  for (let i = 0; i < 50; i++) {
    await page.clock.runFor(100);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    const now = await transform();
    if (now === last && i > 8) return now;
    last = now;
  }
  throw new Error(`${selector} keeps moving`);
}

async function choose(page, name, text) {
  await page.setInputFiles("#file-input", { name, mimeType: "text/plain", buffer: Buffer.from(text) });
}

describe("pipeline page", { timeout: 90000 }, () => {
  test("a chosen file renders; the panels agree with Debian's dot and show the selection", async (t) => {
    const { page, consoleMessages } = await openViewer(t, browser, [], { url: "/pipeline.html" });
    assert.equal(await page.title(), "Morwen Pipeline Viewer");
    assert.ok(await page.isVisible("#drop-zone"));
    assert.ok(await page.isHidden("#pipeline-view"));
    await choose(page, "tee.dot", TEE_DOT);
    await rendered(page, "qa_sink");
    assert.equal(await page.textContent("#filename"), "tee.dot");
    assert.ok(await page.isHidden("#drop-zone"));

    const oracle = oracleCounts(TEE_DOT);
    assert.deepEqual(oracle, { clusters: 7, nodes: 10, edges: 5 });
    const info = await infoItems(page);
    assert.deepEqual(info.slice(0, 3), [`Elements: ${oracle.clusters}`, `Pads: ${oracle.nodes}`, `Edges: ${oracle.edges}`]);
    // Nested elements are not top-level; the markup in a name is shown as text.
    assert.deepEqual(info.slice(3), ["MrwPatternSource: src", "MrwTee: tee", "MrwQueue: qa", "MrwQueue: qb",
      "MrwBin: sinkbin"]);
    assert.equal(await page.textContent(".detail-empty"), "Click an element, pad, or edge to view details");

    // The tee: its pads, its links (to both branches) and no children.
    await clickGroup(page, "cluster", "cluster_tee");
    assert.deepEqual(await selected(page), ["cluster_tee", "src_src->tee_sink", "tee_src_0->qa_sink", "tee_src_1->qb_sink"]);
    const tee = await page.evaluate(() => ({
      title: document.querySelector(".detail-title").textContent,
      type: document.querySelector(".detail-type").textContent,
      sections: [...document.querySelectorAll(".detail-section > h4")].map((h) => h.textContent),
      rows: [...document.querySelectorAll(".detail-table tr")].map((r) => [...r.cells].map((c) => c.textContent)),
      caps: [...document.querySelectorAll(".detail-section .caps-text")].map((c) => c.textContent),
      zoom: !!document.getElementById("drilldown-btn"),
    }));
    assert.equal(tee.title, "tee");
    assert.equal(tee.type, "MrwTee");
    assert.deepEqual(tee.sections, ["Properties", "Parameters", "Pads (3)", "Connections (3)"]);
    assert.deepEqual(tee.rows, [["Type", "MrwTee"], ["Name", "tee"], ["State", "[>]"],
      ["sink", "sink"], ["src_0", "src_0"], ["src_1", "src_1"]]);
    assert.ok(tee.caps[0].startsWith(`note=1${"y".repeat(10)}`), "parameters shown whole");
    assert.deepEqual(tee.caps.slice(1), ["video/x-raw\nformat: I420"]);
    assert.equal(tee.zoom, false);

    // A cluster with two label lines: no state; markup in its name stays text.
    await clickGroup(page, "cluster", "cluster_sb");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".detail-table tr")]
      .slice(0, 3).map((r) => r.cells[1].textContent)), ["MrwFakeSink", "sb", "unknown"]);
    await clickGroup(page, "cluster", "cluster_sa");
    assert.equal(await page.textContent(".detail-title"), MARKUP);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#detail-panel img").length), 0);

    // A pad: its connections with caps; an edge: its ends.
    await clickGroup(page, "node", "tee_sink");
    assert.deepEqual(await selected(page), ["src_src->tee_sink", "tee_sink"]);
    assert.match(await page.textContent("#detail-panel"), /Connections→ src_srcCapsvideo\/x-raw/);
    await clickGroup(page, "node", "sb_sink");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".detail-section > h4")]
      .map((h) => h.textContent)), ["Properties", "Connections"]);
    await clickGroup(page, "edge", "qb_src->sb_sink");
    assert.deepEqual(await selected(page), ["qb_src->sb_sink"]);
    assert.equal(await page.textContent(".detail-type"), "qb_src → sb_sink");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".detail-section > h4")]
      .map((h) => h.textContent)), ["Properties"], "no caps section for an unlabelled link");

    // The bin: the links of pads drawn inside it, its children, and the zoom to it.
    await clickGroup(page, "cluster", "cluster_bin");
    assert.deepEqual(await selected(page), ["cluster_bin", "qa_src->sa_sink", "qb_src->sb_sink"]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".detail-table tr")]
      .slice(3).map((r) => [...r.cells].map((c) => c.textContent))), [[MARKUP, "MrwFakeSink"], ["sb", "MrwFakeSink"]]);
    await page.screenshot({ path: artifactPath("pipeline-selected.png") });
    await page.click("#drilldown-btn");
    await settle(page, "#pipeline-container svg g.graph");
    const fit = await page.evaluate(() => {
      const box = [...document.querySelectorAll("#pipeline-container g.cluster")]
        .find((g) => g.querySelector("title").textContent === "cluster_bin").getBoundingClientRect();
      const view = document.querySelector("#pipeline-container svg").getBoundingClientRect();
      return {
        left: box.left - view.left, right: view.right - box.right,
        top: box.top - view.top, bottom: view.bottom - box.bottom,
      };
    });
    const margins = Object.values(fit);
    assert.ok(margins.every((m) => m >= 39), `the bin fits with its margin: ${JSON.stringify(fit)}`);
    assert.ok(Math.abs(fit.left - fit.right) < 2 && Math.abs(fit.top - fit.bottom) < 2, `centred: ${JSON.stringify(fit)}`);
    assert.ok(Math.min(fit.left + fit.right, fit.top + fit.bottom) < 82, `fills the view: ${JSON.stringify(fit)}`);

    await page.evaluate(() => document.querySelector("#pipeline-container svg")
      .dispatchEvent(new MouseEvent("click", { bubbles: true })));
    assert.deepEqual(await selected(page), []);
    assert.ok(await page.isVisible(".detail-empty"));
    assert.deepEqual(unexpectedErrors(consoleMessages), []);
  });

  test("the info panel counts what Debian's dot draws; link targets keep only safe schemes", async (t) => {
    const { page } = await openViewer(t, browser, [], { url: "/pipeline.html" });
    const links = dot("links", `
  j1 [URL="javascript:window.__injected=1", label="js"];
  h1 [URL="https://example.invalid/x", label="https"];
  subgraph cluster_c { label="MrwBin\\nbin"; r1 [URL="other.html", label="relative"]; }`);
    for (const [name, text] of [["sample.dot", pipelineDot("sample", 9, { everyPad: true })], ["links.dot", links]]) {
      await choose(page, name, text);
      await page.waitForFunction((n) => document.getElementById("filename").textContent === n
        && document.querySelector("#info-panel .info-item"), name);
      const oracle = oracleCounts(text);
      assert.deepEqual((await infoItems(page)).slice(0, 3),
        [`Elements: ${oracle.clusters}`, `Pads: ${oracle.nodes}`, `Edges: ${oracle.edges}`], name);
      await page.click("#load-another");
    }
    const hrefs = await page.evaluate(() => [...document.querySelectorAll("#pipeline-container svg a")]
      .map((a) => a.getAttributeNS("http://www.w3.org/1999/xlink", "href") ?? a.getAttribute("href")).filter(Boolean).sort());
    assert.deepEqual(hrefs, ["https://example.invalid/x", "other.html"]);
  });

  test("sources: the same file again, a drop of two files, paste, blank paste, a bad graph", async (t) => {
    const { page, consoleMessages } = await openViewer(t, browser, [], { url: "/pipeline.html" });
    await choose(page, "one.dot", dot("one"));
    await rendered(page, "a");
    await page.click("#load-another");
    assert.ok(await page.isVisible("#drop-zone"));
    // The graph of "one.dot" is gone from the container only when something replaces it.
    await page.evaluate(() => document.querySelector("#pipeline-container svg").remove());
    await choose(page, "one.dot", dot("one"));
    await page.waitForSelector("#pipeline-container svg");
    assert.equal(await page.textContent("#filename"), "one.dot");

    await page.click("#load-another");
    const dropped = await page.evaluateHandle(([first, second]) => {
      const data = new DataTransfer();
      data.items.add(new File([first], "first.dot"));
      data.items.add(new File([second], "second.dot"));
      return data;
    }, [dot("first", "\n  first_only;"), dot("second", "\n  second_only;")]);
    await page.dispatchEvent("#drop-zone", "dragover", { dataTransfer: dropped });
    assert.ok(await page.evaluate(() => document.getElementById("drop-zone").classList.contains("drag-over")));
    await page.dispatchEvent("#drop-zone", "drop", { dataTransfer: dropped });
    await rendered(page, "first_only");
    assert.equal(await page.textContent("#filename"), "first.dot");
    assert.ok(!await page.evaluate(() => document.getElementById("drop-zone").classList.contains("drag-over")));

    await page.click("#load-another");
    assert.ok(await page.isHidden("#load-dot-btn"));
    await page.click("#paste-btn");
    assert.ok(await page.isVisible("#dot-input"));
    await page.fill("#dot-input", "  \n\n   \n");
    await page.click("#load-dot-btn");
    assert.equal(await page.textContent("#error-msg"), "Please paste DOT content first");
    assert.ok(await page.isVisible("#drop-zone"));
    await page.fill("#dot-input", `\n${dot("pasted", "\n  pasted_only;")}\n`);
    await page.click("#load-dot-btn");
    await rendered(page, "pasted_only");
    assert.equal(await page.textContent("#filename"), "pasted content");

    // Text Graphviz rejects: the message stands where the graph was, and nothing stale remains.
    await page.click("#load-another");
    await page.fill("#dot-input", "digraph { a -> }");
    await page.click("#load-dot-btn");
    await page.waitForSelector("#pipeline-container .render-error");
    assert.match(await page.textContent("#pipeline-container .render-error"), /^This graph cannot be rendered: .*syntax error/is);
    assert.ok(await page.isVisible("#pipeline-container .render-error"));
    assert.ok(await page.isHidden("#pipeline-container svg"));
    assert.equal(await page.textContent("#info-panel"), "");
    await page.screenshot({ path: artifactPath("pipeline-render-error.png") });
    // A good graph afterwards takes its place again.
    await page.click("#load-another");
    await page.fill("#dot-input", dot("again", "\n  again_only;"));
    await page.click("#load-dot-btn");
    await rendered(page, "again_only");
    assert.equal(await page.$("#pipeline-container .render-error"), null);
    assert.ok(await page.isVisible("#pipeline-container svg"));
    assert.deepEqual(unexpectedErrors(consoleMessages).filter((m) => !/syntax error/i.test(m.text)), []);
  });

  test("a hand-over through session storage is read once", async (t) => {
    const name = "x/<b>handed</b>.dot";
    const { page, viewer } = await openViewer(t, browser, [], { url: "/pipeline.html" });
    await page.evaluate(([key, text]) => sessionStorage.setItem(key, text), [`dot-${name}`, dot("handed", "\n  handed_only;")]);
    await page.goto(`${viewer.url}/pipeline.html?pipeline=${encodeURIComponent(name)}`);
    await rendered(page, "handed_only");
    assert.equal(await page.textContent("#filename"), name);
    assert.equal(await page.evaluate((key) => sessionStorage.getItem(key), `dot-${name}`), null);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#pipeline-container svg").length), 1);
    await page.reload();
    assert.ok(await page.isVisible("#drop-zone"));
    assert.equal(await page.textContent("#error-msg"),
      `No pipeline data found for "${name}". Navigate from the pipeline list to load pipeline data.`);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#error-msg b").length), 0);
  });

  test("the detail panel resizes between 200 px and 60% of the window", async (t) => {
    const { page } = await openViewer(t, browser, [], { url: "/pipeline.html" });
    await choose(page, "one.dot", dot("one"));
    await rendered(page, "a");
    const width = () => page.evaluate(() => document.getElementById("detail-panel").getBoundingClientRect().width);
    assert.equal(await width(), 300);
    const handle = await page.locator("#detail-resize-handle").boundingBox();
    const x = handle.x + 2;
    const y = handle.y + 100;
    for (const [to, expected] of [[x - 50, 350], [x + 400, 200], [x - 2000, 1280 * 0.6]]) {
      await page.mouse.move(x, y);
      await page.mouse.down();
      assert.ok(await page.evaluate(() => document.getElementById("detail-resize-handle").classList.contains("active")));
      await page.mouse.move(to, y, { steps: 4 });
      await page.mouse.up();
      assert.equal(await width(), expected, `dragged to ${to}`);
      assert.ok(!await page.evaluate(() => document.getElementById("detail-resize-handle").classList.contains("active")));
      await page.evaluate(() => { document.getElementById("detail-panel").style.width = ""; });
    }
  });

  test("the theme chosen on one page holds on the other; the dark theme clears backgrounds", async (t) => {
    const { page, viewer } = await openViewer(t, browser, [], { url: "/pipeline.html" });
    const state = () => page.evaluate(() => ({
      light: document.body.classList.contains("svg-light-theme"),
      text: document.getElementById("svg-theme-btn").textContent,
    }));
    await choose(page, "tee.dot", TEE_DOT);
    await rendered(page, "qa_sink");
    const colours = () => page.evaluate(() => {
      const svg = document.querySelector("#pipeline-container svg");
      const bg = svg.querySelector("g.graph > polygon");
      const pad = svg.querySelector("g.node path, g.node polygon");
      return { background: getComputedStyle(bg).fill, pad: getComputedStyle(pad).fill,
        filter: getComputedStyle(svg.querySelector("g.graph")).filter };
    });
    assert.deepEqual(await state(), { light: false, text: "\u2600 Light SVGs" });
    assert.deepEqual(await colours(), { background: "rgba(0, 0, 0, 0)", pad: "rgb(192, 192, 192)",
      filter: "invert(1) hue-rotate(180deg)" });
    await page.click("#svg-theme-btn");
    assert.deepEqual(await state(), { light: true, text: "\u{1F319} Dark SVGs" });
    assert.deepEqual(await colours(), { background: "rgb(255, 255, 255)", pad: "rgb(255, 255, 255)", filter: "none" });

    await page.goto(`${viewer.url}/`);
    assert.deepEqual(await state(), { light: true, text: "\u{1F319} Dark SVGs" });
    await page.click("#svg-theme-btn");
    await page.goto(`${viewer.url}/pipeline.html`);
    assert.deepEqual(await state(), { light: false, text: "\u2600 Light SVGs" });
  });
});
