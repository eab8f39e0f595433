// The list page's overlay on a project-made dump: one layout per graph, chain highlighting
// (a tee does not light its other branch), zoom and wheel rules, element zoom, the two-press
// Escape on the page clock, caps tooltips, label shortening, pipeline links, Save SVG, the dark
// theme's backgrounds and render errors.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { artifactPath, dot, launchBrowser, openFolder, openViewer, waitForCards } from "./harness.js";
import {
  CAPS_LABEL, CHAIN_OF_QA_SINK, LABEL_80, LABEL_81, LINK_BARE, LINK_QUOTED, LONG_VALUES, MARKUP, NOT_CAPS, TEE_DOT,
} from "./fixtures.js";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const unexpectedErrors = (messages) => messages.filter(
  (m) => (m.type === "error" || m.type === "pageerror") && !m.text.includes("favicon"));

// Links that cross: whichever pair lights up, it crosses a dimmed one.
const CROSS_DOT = "digraph { rankdir=LR; a -> d; b -> c; a -> c; b -> d; }\n";

// Two links between the same pads share one name.
const TWICE_DOT = 'digraph { a -> b; a -> b [label="again"]; b -> c; x -> y; }\n';

const FILES = [
  { name: "x/tee.dot", content: TEE_DOT, mtime: 1e6 },
  { name: "sub/other pipeline.dot", content: dot("other"), mtime: 2e6 },
  { name: "third.dot", content: dot("third"), mtime: 3e6 },
];

// Ready once the label work is done: the titles are emptied last.
const overlayReady = (page) => page.waitForFunction(() => document.querySelector("#graph svg g.node[data-name]")
  && [...document.querySelectorAll("#graph svg title")].every((t) => t.textContent === ""));

async function openTee(t, options = {}) {
  const opened = await openViewer(t, browser, FILES, { url: `/?pipeline=${encodeURIComponent("x/tee.dot")}`, ...options });
  await overlayReady(opened.page);
  return opened;
}

// Names of the nodes and edges drawn at full strength, and how the others are drawn, as the
// browser computes it.
const lit = (page) => page.evaluate(() => {
  const groups = [...document.querySelectorAll("#graph g.node, #graph g.edge")];
  const look = (g) => { const s = getComputedStyle(g); return `${s.opacity} ${s.filter}`; };
  const on = groups.filter((g) => look(g) === "1 none");
  const off = groups.filter((g) => !on.includes(g));
  return {
    nodes: on.filter((g) => g.classList.contains("node")).map((g) => g.dataset.name).sort(),
    edges: on.filter((g) => g.classList.contains("edge")).map((g) => g.dataset.name).sort(),
    dimmed: [...new Set(off.map(look))],
  };
});

// Pairs of overlapping groups where one the chain lights is drawn before (under) one it dims.
const litUnderDimmed = (page, chain) => page.evaluate((pads) => {
  const lights = (g) => (g.classList.contains("node") ? pads.includes(g.dataset.name)
    : g.dataset.name.split("->").every((p) => pads.includes(p)));
  const groups = [...document.querySelector("#graph g.graph").children]
    .filter((g) => g.matches("g.node, g.edge")).map((g) => ({ g, box: g.getBBox(), lit: lights(g) }));
  const meet = (a, b) => a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
  const found = [];
  groups.forEach((a, i) => {
    for (const b of groups.slice(i + 1)) if (a.lit && !b.lit && meet(a.box, b.box)) found.push(`${a.g.dataset.name} ${b.g.dataset.name}`);
  });
  return found;
}, chain);

// Until the page's idle callbacks queued so far have run.
const idle = (page) => page.evaluate(() => new Promise((resolve) => requestIdleCallback(() => resolve())));

const clickNode = (page, name) => page.evaluate((n) => document.querySelector(`#graph g.node[data-name='${n}']`)
  .dispatchEvent(new MouseEvent("click", { bubbles: true })), name);
const clickBackground = (page) => page.evaluate(() => document.querySelector("#graph svg")
  .dispatchEvent(new MouseEvent("click", { bubbles: true })));

// The text element showing the given text (or the start of it), by its centre on screen.
async function textAt(page, start) {
  const box = await page.evaluate((s) => {
    const el = [...document.querySelectorAll("#graph svg text")].find((x) => x.textContent.startsWith(s));
    const r = el.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, start);
  return box;
}

const tooltip = (page) => page.evaluate(() => {
  const el = document.querySelector(".custom-tooltip");
  return {
    shown: el.classList.contains("show"),
    interactive: el.classList.contains("interactive"),
    text: el.textContent,
    html: el.innerHTML,
    headers: [...el.querySelectorAll(".caps-tooltip > div > b")].map((b) => b.textContent),
    fields: [...el.querySelectorAll(".caps-tooltip-field")].map((f) => [f.style.getPropertyValue("--key-w"), f.textContent]),
    markup: el.querySelectorAll("img, .caps-tooltip b b, b b").length,
  };
});

const transform = (page) => page.evaluate(() => {
  const t = d3.zoomTransform(document.querySelector("#graph svg"));
  return { k: t.k, x: t.x, y: t.y };
});

async function settle(page) {
  let last = JSON.stringify(await transform(page));
  for (let i = 0; i < 40; i++) {
    await page.clock.runFor(100);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    const now = JSON.stringify(await transform(page));
    if (now === last && i > 8) return;
    last = now;
  }
  throw new Error("the view keeps moving");
}

describe("overlay", { timeout: 90000 }, () => {
  test("one layout; a pad lights its chain up- and downstream, never a tee's other branch", async (t) => {
    const { page, consoleMessages } = await openViewer(t, browser, FILES);
    // Count Graphviz runs by engine from the first overlay on.
    await page.evaluate(async () => {
      const proto = Object.getPrototypeOf(await Graphviz.load());
      const layout = proto.layout;
      window.__layouts = [];
      // (d3-graphviz warms up on an empty text.)
      proto.layout = function (text, format, engine, ...rest) {
        if (window.__count && text) window.__layouts.push(`${format ?? "svg"}/${engine ?? "dot"}`);
        return layout.call(this, text, format, engine, ...rest);
      };
    });
    await waitForCards(page, FILES.length);
    await openFolder(page, "/x/");
    await page.waitForSelector("[id='x/tee.dot'] .preview svg");
    await page.evaluate(() => { window.__count = true; });
    await page.click("[id='x/tee.dot'] h2");
    await overlayReady(page);
    // The drawing's own "dot" layout is the only one; the links are read through "nop".
    assert.deepEqual(await page.evaluate(() => window.__layouts), ["svg/dot", "json0/nop"]);

    const all = await lit(page);
    assert.equal(all.nodes.length, 10);
    assert.deepEqual(all.dimmed, []);

    // The graph group's children by a mark of their own: a highlight draws its lit groups after
    // everything else, and keeps the order among the lit ones and among the others.
    const order = () => page.evaluate(() => [...document.querySelector("#graph g.graph").children].map((c) => {
      c.dataset.mark ??= `${c.tagName}:${c.dataset.name ?? Math.random()}`;
      const s = getComputedStyle(c);
      return { mark: c.dataset.mark, lit: (c.classList.contains("node") || c.classList.contains("edge")) && s.opacity === "1" && s.filter === "none" };
    }));
    const chains = [
      ["qa_sink", CHAIN_OF_QA_SINK],
      ["tee_src_1", ["src_src", "tee_sink", "tee_src_1", "qb_sink", "qb_src", "sb_sink"]],
      ["sb_sink", ["src_src", "tee_sink", "tee_src_1", "qb_sink", "qb_src", "sb_sink"]],
      ["tee_sink", all.nodes],
      ["src_src", all.nodes],
    ];
    for (const [pad, chain] of [...chains, ...chains.slice(0, 3).reverse()]) {
      const before = (await order()).map((c) => c.mark);
      await clickNode(page, pad);
      // At once, every group the chain lights is drawn over every dimmed group it overlaps ...
      assert.deepEqual(await litUnderDimmed(page, chain), [], `drawn on top at once: ${pad}`);
      // ... and once idle, the whole order is in place.
      await idle(page);
      const after = await order();
      const litMarks = new Set(after.filter((c) => c.lit).map((c) => c.mark));
      const expected = chain.length === 10 ? before
        : [...before.filter((m) => !litMarks.has(m)), ...before.filter((m) => litMarks.has(m))];
      assert.deepEqual(after.map((c) => c.mark), expected, `drawing order after ${pad}`);
      const shown = await lit(page);
      assert.deepEqual(shown.nodes, [...chain].sort(), `chain of ${pad}`);
      // Drawn links only: the invisible ones that tie an element's pads have no group.
      const drawn = all.edges.filter((e) => { const [a, b] = e.split("->"); return chain.includes(a) && chain.includes(b); });
      assert.deepEqual(shown.edges, drawn, `links of ${pad}`);
      assert.deepEqual(shown.dimmed, chain.length === 10 ? [] : ["0.35 grayscale(1)"]);
      if (pad === "qa_sink") await page.screenshot({ path: artifactPath("overlay-highlight.png") });
    }
    // The lit groups are drawn last, on top of the dimmed ones.
    await clickNode(page, "qa_sink");
    await idle(page);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll("#graph g.node")].at(-1).dataset.name
      && [...document.querySelectorAll("#graph g.node")].slice(-6).every((g) => getComputedStyle(g).opacity === "1")), true);
    // Hovering a dimmed pad shadows it; leaving gives it back its grey, not full colour.
    const hovered = await page.evaluate(() => {
      const svg = document.querySelector("#graph svg");
      const pad = document.querySelector("#graph g.node[data-name='qb_sink']");
      const shape = pad.querySelector("path, polygon");
      shape.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, relatedTarget: svg }));
      const during = getComputedStyle(pad).filter;
      shape.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: svg }));
      return [during, getComputedStyle(pad).filter];
    });
    assert.deepEqual(hovered, ["drop-shadow(rgba(66, 133, 244, 0.85) 0px 0px 5px)", "grayscale(1)"]);
    await clickBackground(page);
    assert.deepEqual((await lit(page)).dimmed, []);
    assert.deepEqual(unexpectedErrors(consoleMessages), []);
  });

  test("nothing only tooltips and highlighting need runs before the first frame; the first click or hover waits for it", async (t) => {
    for (const firstUse of ["click", "hover"]) {
      // The page's clock stands still: idle callbacks never come by themselves.
      const { page } = await openViewer(t, browser, [FILES[0]], { paused: true });
      await waitForCards(page, 1);
      await page.evaluate(async () => {
        const proto = Object.getPrototypeOf(await Graphviz.load());
        const layout = proto.layout;
        window.__layouts = [];
        proto.layout = function (text, format, engine, ...rest) {
          if (text) window.__layouts.push(`${format ?? "svg"}/${engine ?? "dot"}`);
          return layout.call(this, text, format, engine, ...rest);
        };
        const onSvgReady = SvgOverlayManager.prototype.onSvgReady;
        SvgOverlayManager.prototype.onSvgReady = function () {
          onSvgReady.call(this);
          const svg = document.querySelector("#graph svg");
          window.__atReady = {
            layouts: [...window.__layouts],
            named: svg.querySelectorAll("[data-name]").length,
            titled: [...svg.querySelectorAll("title")].filter((x) => x.textContent).length,
            shortened: svg.querySelectorAll("text[data-original-text]").length,
            fitted: svg.querySelectorAll("text[textLength]").length,
          };
        };
      });
      // Opened without the pointer: it does not rest on the graph.
      await page.evaluate(() => document.querySelector("[id='x/tee.dot'] h2").click());
      await page.waitForFunction(() => window.__atReady);
      const atReady = await page.evaluate(() => window.__atReady);
      assert.deepEqual(atReady.layouts, ["svg/dot"], firstUse);
      assert.equal(atReady.named, 0, "no index before the first frame");
      assert.ok(atReady.titled > 0, "titles are emptied later");
      assert.equal(atReady.shortened, 2, "shortened labels are drawn in the first frame");
      await page.waitForTimeout(300); // real time: nothing is prepared meanwhile
      assert.deepEqual(await page.evaluate(() => window.__layouts), ["svg/dot"]);
      if (firstUse === "click") {
        // Found by its title: names are given with the preparation.
        await page.evaluate(() => [...document.querySelectorAll("#graph g.node")]
          .find((g) => g.querySelector("title").textContent === "qa_sink").querySelector("text")
          .dispatchEvent(new MouseEvent("click", { bubbles: true })));
        assert.deepEqual((await lit(page)).nodes, [...CHAIN_OF_QA_SINK].sort());
      } else {
        const capsText = await textAt(page, "video/x-raw");
        await page.mouse.move(capsText.x, capsText.y);
        assert.deepEqual((await tooltip(page)).headers, ["video/x-raw", "video/x-raw(memory:SystemMemory)"]);
      }
      assert.deepEqual(await page.evaluate(() => window.__layouts), ["svg/dot", "json0/nop"]);
    }
  });

  test("the caps pass reads the graph text as a layout would; links drawn twice light up together", async (t) => {
    const { page } = await openViewer(t, browser, [{ name: "twice.dot", content: TWICE_DOT, mtime: 1e6 }],
      { url: "/?pipeline=twice.dot" });
    await overlayReady(page);
    // Names, ends and caps as the overlay reads them, through "nop" (no layout) and after a
    // "dot" layout: ports, records, quotes and markup in attributes, an HTML-like label.
    const tricky = 'digraph { a [label="x, _draw_=\\"c 7 -#000\\", y"]; b [label="ends _ldraw_="]; '
      + 'a:s -> b:nw [tooltip="say \\"_hdraw_=\\" <b>", label="_tdraw_="]; b -> a; '
      + 'r [shape=record, label="{<p1> x | <p2> y}"]; r:p1 -> a; subgraph cluster_c { c; } c -> a [style=invis]; }';
    const html = 'digraph { a [label=<<b>"</b> x>]; a -> b [tooltip="t", label="_draw_=\\""]; }';
    const seen = await page.evaluate(async (texts) => {
      const graphviz = await Graphviz.load();
      const view = (json) => JSON.stringify({
        objects: (json.objects ?? []).map((o) => [o.name, o.label ?? null]),
        edges: (json.edges ?? []).map((e) => [e.tail, e.head, e.tooltip ?? null, e.style ?? null]),
      });
      return texts.map((text) => view(JSON.parse(graphviz.layout(text, "json0", "nop")))
        === view(JSON.parse(graphviz.layout(text, "json0", "dot"))));
    }, [TEE_DOT, tricky, html]);
    assert.deepEqual(seen, [true, true, true]);

    await clickNode(page, "a");
    const shown = await lit(page);
    assert.deepEqual(shown.nodes, ["a", "b", "c"]);
    assert.deepEqual(shown.edges, ["a->b", "a->b", "b->c"]);
    assert.deepEqual(shown.dimmed, ["0.35 grayscale(1)"]);
  });

  test("a lit chain is drawn over the dimmed links it crosses at once, and after every dimmed group once idle", async (t) => {
    const { page } = await openViewer(t, browser, [{ name: "cross.dot", content: CROSS_DOT, mtime: 1e6 }],
      { url: "/?pipeline=cross.dot" });
    await overlayReady(page);
    let covered = 0;
    for (const [pad, chain] of [["a", ["a", "c", "d"]], ["b", ["b", "c", "d"]], ["a", ["a", "c", "d"]]]) {
      covered += (await litUnderDimmed(page, chain)).length;
      await clickNode(page, pad);
      assert.deepEqual(await litUnderDimmed(page, chain), [], `at once, ${pad}`);
      await idle(page);
      const drawn = await page.evaluate(() => [...document.querySelector("#graph g.graph").children]
        .filter((g) => g.matches("g.node, g.edge")).map((g) => getComputedStyle(g).opacity === "1"));
      assert.deepEqual(drawn, [...drawn].sort((x, y) => x - y), `lit groups last once idle, ${pad}`);
    }
    assert.ok(covered > 0, "the chains' groups lay under dimmed ones before each click");
  });

  test("Escape: a tooltip, then a highlight, then two presses within 2 s close", async (t) => {
    const { page, viewer } = await openTee(t);
    // From here the page's time moves only by runFor.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const open = () => page.$$eval("#overlay", (els) => els.length === 1);
    const escape = () => page.keyboard.press("Escape");

    await clickNode(page, "qa_sink");
    const capsText = await textAt(page, "video/x-raw");
    await page.mouse.move(capsText.x, capsText.y);
    assert.equal((await tooltip(page)).shown, true);
    await escape();
    assert.equal((await tooltip(page)).shown, false, "the first Escape hides the tooltip");
    assert.notDeepEqual((await lit(page)).dimmed, [], "and only that");
    await escape();
    assert.deepEqual((await lit(page)).dimmed, [], "the next removes the highlight");
    assert.ok(await open());

    // Presses more than 2 s apart: each counts as a first press.
    await escape();
    await page.clock.runFor(2001);
    await escape();
    assert.ok(await open(), "a press after 2 s is a first press again");
    await page.clock.runFor(1999);
    await escape();
    await page.waitForSelector("#overlay", { state: "detached" });
    assert.equal(page.url(), `${viewer.url}/`);
  });

  test("caps tooltips, shortened labels and their tooltips, escaped", async (t) => {
    const { page, consoleMessages } = await openTee(t);
    const texts = await page.evaluate(() => [...document.querySelectorAll("#graph svg text")]
      .map((el) => [el.textContent, el.dataset.originalText ?? null, el.getAttribute("data-has-tooltip")]));
    const byStart = (s) => texts.find(([text]) => text.startsWith(s));
    assert.deepEqual(byStart("note=x"), [LABEL_80, null, null], "80 characters stay whole");
    assert.deepEqual(byStart("note=1"), [`${LABEL_81.slice(0, 77)}...`, LABEL_81, "true"]);
    assert.deepEqual(byStart("caps="), [`${CAPS_LABEL.slice(0, 77)}...`, CAPS_LABEL, "true"]);
    assert.ok(texts.every(([text]) => text.length <= 80));

    // A link's caps: one block per structure, fields aligned on the longest name, values as text.
    const capsText = await textAt(page, "video/x-raw");
    assert.equal(await page.evaluate(() => getComputedStyle([...document.querySelectorAll("#graph svg text")]
      .find((x) => x.textContent.startsWith("video/x-raw"))).cursor), "help");
    await page.mouse.move(capsText.x, capsText.y);
    let tip = await tooltip(page);
    assert.equal(tip.shown, true);
    assert.deepEqual(tip.headers, ["video/x-raw", "video/x-raw(memory:SystemMemory)"]);
    assert.deepEqual(tip.fields, [["8ch", 'format:"I420"'], ["8ch", "width:1280"],
      ["16ch", 'format:"NV12"'], ["16ch", `interlace-mode:"${MARKUP}"`]]);
    assert.equal(tip.markup, 0);
    assert.equal(await page.evaluate(() => document.querySelectorAll(".custom-tooltip .caps-tooltip-sep").length), 1);
    await page.screenshot({ path: artifactPath("overlay-caps-tooltip.png") });

    // Double-click: interactive, selected for copying, kept when the pointer leaves.
    await page.mouse.dblclick(capsText.x, capsText.y);
    await page.clock.runFor(20);
    tip = await tooltip(page);
    assert.equal(tip.interactive, true);
    assert.match(await page.evaluate(() => String(window.getSelection())), /interlace-mode/);
    await page.mouse.move(5, 5);
    assert.equal((await tooltip(page)).shown, true, "an interactive tooltip survives leaving");
    await page.mouse.click(640, 60);
    assert.equal((await tooltip(page)).shown, false, "a click elsewhere hides it");

    // Caps that do not parse: the text as it is.
    const bad = await textAt(page, "sink caps");
    await page.mouse.move(bad.x, bad.y);
    tip = await tooltip(page);
    assert.equal(tip.text, NOT_CAPS);
    assert.equal(tip.markup, 0);
    assert.ok(!tip.html.includes("<b>not"));

    // Shortened labels: caps laid out when the value is caps, else the full text.
    for (const [start, expectHeader, full] of [["caps=", "video/x-raw", null], ["note=1", null, LABEL_81]]) {
      const at = await textAt(page, start);
      await page.mouse.move(at.x, at.y);
      tip = await tooltip(page);
      assert.equal(tip.shown, true, start);
      if (expectHeader) assert.deepEqual(tip.headers, [expectHeader], start);
      if (full) assert.equal(tip.text, full, start);
      await page.mouse.move(5, 5);
      assert.equal((await tooltip(page)).shown, false, `${start}: leaving hides it`);
    }
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#graph svg a[*|title]").length), 0,
      "no native tooltips left");
    assert.deepEqual(unexpectedErrors(consoleMessages), []);
  });

  test("a pinned tooltip stays clear of its label, and Escape closes it with the pointer resting there", async (t) => {
    const { page } = await openTee(t);
    const box = (sel) => page.evaluate((s) => {
      const r = (typeof s === "string" ? document.querySelector(s) : null).getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    }, sel);
    for (const label of ["video/x-raw", "caps=", "note=1"]) {
      const at = await textAt(page, label);
      const labelBox = await page.evaluate((s) => {
        const r = [...document.querySelectorAll("#graph svg text")].find((x) => x.textContent.startsWith(s)).getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }, label);
      await page.mouse.move(at.x, at.y);
      await page.mouse.dblclick(at.x, at.y);
      assert.equal((await tooltip(page)).interactive, true, label);
      const tipBox = await box(".custom-tooltip");
      const apart = tipBox.right <= labelBox.left || labelBox.right <= tipBox.left
        || tipBox.bottom <= labelBox.top || labelBox.bottom <= tipBox.top;
      assert.ok(apart, `${label}: tooltip ${JSON.stringify(tipBox)} over label ${JSON.stringify(labelBox)}`);

      await page.keyboard.press("Escape");
      assert.equal((await tooltip(page)).shown, false, `${label}: Escape closes it`);
      await page.mouse.move(at.x + 1, at.y);
      await page.waitForTimeout(50);
      assert.equal((await tooltip(page)).shown, false, `${label}: and it stays closed on its label`);
      assert.equal(await page.$$eval("#overlay", (els) => els.length), 1, "the overlay stays");
      await page.mouse.move(5, 5);
      await page.mouse.move(at.x, at.y);
      assert.equal((await tooltip(page)).shown, true, `${label}: back on the label, it shows again`);
      await page.mouse.move(5, 5);
    }
    // Closed with the pointer on the pinned tooltip itself: the label's next hover shows it.
    const at = await textAt(page, "video/x-raw");
    await page.mouse.move(at.x, at.y);
    await page.mouse.dblclick(at.x, at.y);
    const tipBox = await box(".custom-tooltip");
    await page.mouse.move((tipBox.left + tipBox.right) / 2, (tipBox.top + tipBox.bottom) / 2, { steps: 5 });
    assert.equal((await tooltip(page)).interactive, true, "pinned while the pointer is on it");
    await page.keyboard.press("Escape");
    assert.equal((await tooltip(page)).shown, false);
    await page.mouse.move(at.x, at.y, { steps: 5 });
    assert.equal((await tooltip(page)).shown, true, "its label shows it again at once");
  });

  test("a shortened label's tooltip is its whole text unless its whole value reads as caps", async (t) => {
    const lines = ["MrwCameraSource", "camera", "[>]", CAPS_LABEL, ...LONG_VALUES, LABEL_81];
    const text = `digraph { subgraph cluster_cam { label="${lines.join("\\n").replace(/"/g, '\\"')}"; cam_src; } }\n`;
    const { page } = await openViewer(t, browser, [{ name: "cam.dot", content: text, mtime: 1e6 }],
      { url: "/?pipeline=cam.dot" });
    await overlayReady(page);
    const cases = [[CAPS_LABEL, ["video/x-raw"]], ...LONG_VALUES.map((v) => [v, null]), [LABEL_81, null]];
    for (const [full, capsHeaders] of cases) {
      assert.ok(full.length > 80, full);
      const at = await textAt(page, full.slice(0, 77));
      await page.mouse.move(at.x, at.y);
      const tip = await tooltip(page);
      assert.equal(tip.shown, true, full);
      if (capsHeaders) assert.deepEqual(tip.headers, capsHeaders, full);
      else assert.deepEqual([tip.text, tip.headers], [full, []], full);
      await page.mouse.move(5, 5);
    }
  });

  test("pipeline-dot labels link to the list page with their file name", async (t) => {
    const { page, viewer } = await openTee(t);
    const names = await page.evaluate((cases) => {
      const nav = new PipelineNavigationManager(null);
      return cases.map((c) => [nav.isPipelineDotReference(c), nav.extractPipelineDotFilename(c)]);
    }, [LINK_QUOTED, LINK_BARE, 'pipeline-dot="a.dot" then="b.dot"', "pipeline-dot=", "see pipeline-dot=a.dot"]);
    assert.deepEqual(names, [[true, "sub/other pipeline.dot"], [true, "third.dot"],
      [true, 'a.dot then="b.dot"'], [false, ""], [false, "see a.dot"]]);
    const style = await page.evaluate((s) => {
      const el = [...document.querySelectorAll("#graph svg text")].find((x) => x.textContent === s);
      return [el.style.textDecoration, el.style.cursor, el.style.fill];
    }, LINK_QUOTED);
    assert.deepEqual(style, ["underline", "pointer", "rgb(0, 122, 204)"]);

    for (const [label, file] of [[LINK_QUOTED, "sub/other pipeline.dot"], [LINK_BARE, "third.dot"]]) {
      const at = await textAt(page, label);
      await page.mouse.click(at.x, at.y);
      await page.waitForURL(`${viewer.url}/?pipeline=${encodeURIComponent(file)}`);
      await overlayReady(page);
      assert.equal(await page.textContent("#title"), file.replace(".dot", ""));
      await page.goto(`${viewer.url}/?pipeline=${encodeURIComponent("x/tee.dot")}`);
      await overlayReady(page);
    }
  });

  test("zoom: wheel pans in viewBox units, Ctrl+wheel keeps the pointer's point up to 500, double-click zooms to an element", async (t) => {
    const { page } = await openTee(t);
    // A drag that starts on graph text is left to text selection; on the background or on a
    // pipeline link it pans.
    const pans = async (at) => {
      const from = await transform(page);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 60, at.y + 30, { steps: 4 });
      await page.mouse.up();
      const to = await transform(page);
      return to.x !== from.x || to.y !== from.y;
    };
    const corner = await page.evaluate(() => {
      const r = document.querySelector("#graph svg").getBoundingClientRect();
      return { x: r.x + 3, y: r.y + 3 };
    });
    assert.deepEqual([await pans(await textAt(page, "MrwTee")), await pans(await textAt(page, "video/x-raw")),
      await pans(await textAt(page, LINK_BARE)), await pans(corner)], [false, false, true, true]);

    const wheel = (init) => page.evaluate((i) => {
      const svg = document.querySelector("#graph svg");
      const r = svg.getBoundingClientRect();
      const event = new WheelEvent("wheel", { bubbles: true, cancelable: true,
        clientX: Math.round(r.x + r.width / 3), clientY: Math.round(r.y + r.height / 3), ...i });
      svg.dispatchEvent(event);
      return event.defaultPrevented;
    }, init);
    const perPx = await page.evaluate(() => {
      const svg = document.querySelector("#graph svg");
      return svg.viewBox.baseVal.width / svg.getBoundingClientRect().width;
    });
    const start = await transform(page);
    assert.equal(await wheel({ deltaY: 3, deltaMode: 1 }), true, "the page does not scroll");
    let now = await transform(page);
    assert.ok(Math.abs(now.y - (start.y - 3 * 18 * perPx)) < 1e-6, "three lines: 54 px");
    assert.equal(now.x, start.x);
    assert.equal(now.k, start.k);
    await wheel({ deltaX: 40 });
    assert.ok(Math.abs((await transform(page)).x - (start.x - 40 * perPx)) < 1e-6, "pixels as they are");

    // The point under the pointer stays put while zooming in, to the cap of 500.
    const pointUnder = () => page.evaluate(() => {
      const svg = document.querySelector("#graph svg");
      const r = svg.getBoundingClientRect();
      const p = svg.createSVGPoint();
      p.x = Math.round(r.x + r.width / 3);
      p.y = Math.round(r.y + r.height / 3);
      const local = p.matrixTransform(svg.querySelector("g.graph").getScreenCTM().inverse());
      return [local.x, local.y];
    });
    const before = await pointUnder();
    for (const [deltaY, k] of [[-500, now.k * 2], [-3000, null], [-3000, 500], [-3000, 500]]) {
      const from = (await transform(page)).k;
      await wheel({ deltaY, ctrlKey: true });
      const after = await transform(page);
      assert.ok(Math.abs(after.k - (k ?? Math.min(500, from * 2 ** 6))) < 1e-9 * after.k, `scale ${after.k}`);
      const [x, y] = await pointUnder();
      assert.ok(Math.abs(x - before[0]) < 0.01 && Math.abs(y - before[1]) < 0.01,
        `the pointer's point stays: ${[x, y]} ${before} at ${JSON.stringify(after)}`);
    }
    for (let i = 0; i < 12; i++) await wheel({ deltaY: 3000, ctrlKey: true });
    assert.equal((await transform(page)).k, 0.01, "and down to 0.01");

    // Double-click on the bin: centred and filling the view but for 40 px.
    await page.evaluate(() => [...document.querySelectorAll("#graph g.cluster")][4]
      .dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    await settle(page);
    const placed = await page.evaluate(() => {
      const view = document.querySelector("#graph svg").getBoundingClientRect();
      const box = [...document.querySelectorAll("#graph g.cluster")][4].querySelector("polygon, path").getBoundingClientRect();
      return { left: box.left - view.left, right: view.right - box.right, top: box.top - view.top, bottom: view.bottom - box.bottom };
    });
    assert.ok(Math.abs(placed.left - placed.right) < 1 && Math.abs(placed.top - placed.bottom) < 1, JSON.stringify(placed));
    assert.ok(Math.min(placed.left, placed.top) > 39 && Math.min(placed.left, placed.top) < 41, JSON.stringify(placed));
    await page.screenshot({ path: artifactPath("overlay-element-zoom.png") });
  });

  test("Save SVG downloads the drawn graph under its title", async (t) => {
    const { page } = await openTee(t);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#save-svg")]);
    // The browser turns the directory separator of "x/tee.svg" into "_".
    assert.match(download.suggestedFilename(), /^x[/_]tee\.svg$/);
    const text = await readFile(await download.path(), "utf8");
    const saved = await page.evaluate((svgText) => {
      const doc = new DOMParser().parseFromString(svgText, "image/svg+xml");
      const names = (root, sel) => [...root.querySelectorAll(sel)].map((g) => g.getAttribute("data-name")).sort();
      return {
        error: doc.querySelector("parsererror")?.textContent ?? null,
        root: doc.documentElement.localName,
        nodes: names(doc, "g.node"),
        edges: names(doc, "g.edge"),
        clusters: doc.querySelectorAll("g.cluster").length,
        shown: { nodes: names(document, "#graph g.node"), edges: names(document, "#graph g.edge") },
      };
    }, text);
    assert.equal(saved.error, null);
    assert.equal(saved.root, "svg");
    assert.deepEqual(saved.nodes, saved.shown.nodes);
    assert.deepEqual(saved.edges, saved.shown.edges);
    assert.equal(saved.nodes.length, 10);
    assert.equal(saved.clusters, 7);

    // Saved while a chain is lit, the file on its own shows it lit over the dimmed rest.
    await clickNode(page, "qa_sink");
    const [lit] = await Promise.all([page.waitForEvent("download"), page.click("#save-svg")]);
    const file = await page.context().newPage();
    await file.goto(`data:image/svg+xml;base64,${(await readFile(await lit.path())).toString("base64")}`);
    const looks = await file.evaluate(() => Object.fromEntries([...document.querySelectorAll("g.node, g.edge")]
      .map((g) => [g.getAttribute("data-name"), `${getComputedStyle(g).opacity} ${getComputedStyle(g).filter}`])));
    await file.close();
    assert.equal(Object.keys(looks).length, 10 + 5);
    for (const [name, look] of Object.entries(looks)) {
      const on = name.split("->").every((pad) => CHAIN_OF_QA_SINK.includes(pad));
      assert.equal(look, on ? "1 none" : "0.35 grayscale(1)", name);
    }
  });

  test("dark theme clears the graph's background; a graph that cannot be laid out says so", async (t) => {
    const { page } = await openTee(t);
    const backgrounds = await page.evaluate(() => [...document.querySelectorAll("#graph svg g.graph > polygon")]
      .map((p) => [p.getAttribute("fill"), getComputedStyle(p).fill, getComputedStyle(p).stroke]));
    assert.ok(backgrounds.length >= 1, JSON.stringify(backgrounds));
    for (const [, fill, stroke] of backgrounds) {
      assert.equal(fill, "rgba(0, 0, 0, 0)");
      assert.equal(stroke, "none");
    }
    await page.screenshot({ path: artifactPath("overlay-dark.png") });

    const broken = await openViewer(t, browser, [{ name: "broken.dot", content: "digraph { a -> ", mtime: 1e6 }],
      { url: "/?pipeline=broken.dot" });
    await broken.page.waitForSelector("#graph .render-error");
    assert.match(await broken.page.textContent("#graph .render-error"), /^This graph cannot be rendered: .*syntax/is);
    assert.ok(await broken.page.isVisible("#graph .render-error"));
  });
});
