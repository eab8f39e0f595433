// The list page against a real viewer: folders and their order, lazy previews, search, the
// overlay and the address, names made of markup, links in graph text, and the page controls.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import Fuse from "fuse.js";
import {
  artifactPath, dot, launchBrowser, listing, openFolder, openViewer, waitForCards,
} from "./harness.js";
import { pipelineDot } from "./pipeline-dot.js";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const renderedPreviews = (page) => page.evaluate(() => [...document.querySelectorAll(".preview")]
  .filter((p) => p.querySelector("svg")).map((p) => p.parentElement.id));

const unexpectedErrors = (messages) => messages.filter(
  (m) => (m.type === "error" || m.type === "pageerror") && !m.text.includes("favicon"));

describe("list page", { timeout: 60000 }, () => {
  test("one folder per directory, newest folder on top, newest card first", async (t) => {
    // The listing arrives oldest first: "/" is made first, then /x/y/, then /x/.
    const { page } = await openViewer(t, browser, [
      { name: "a.dot", content: dot("a"), mtime: 1_000_000 },
      { name: "x/y/d.dot", content: dot("d"), mtime: 2_000_000 },
      { name: "x/b.dot", content: dot("b"), mtime: 3_000_000 },
      { name: "x/y/c.dot", content: dot("c"), mtime: 4_000_000 },
      { name: "z.dot", content: dot("z"), mtime: 5_000_000 },
    ]);
    await waitForCards(page, 5);
    assert.deepEqual(await listing(page), [
      { key: "/x/", cards: ["x/b.dot"] },
      { key: "/x/y/", cards: ["x/y/c.dot", "x/y/d.dot"] },
      { key: "/", cards: ["z.dot", "a.dot"] },
    ]);
    const card = await page.evaluate(() => {
      const el = document.getElementById("x/y/c.dot");
      const folder = el.closest(".wrap-collabsible");
      return {
        className: el.className,
        score: el.getAttribute("data_score"),
        time: el.getAttribute("creation_time"),
        title: el.querySelector("h2").textContent,
        folder: [folder.id, folder.querySelector(".toggle").id, el.parentElement.id],
        message: el.querySelector(".preview").dotMessage,
        opened: [...document.querySelectorAll(".toggle")].map((c) => c.checked),
      };
    });
    assert.equal(card.className, "content-inner pipelineDiv");
    assert.equal(card.score, "0");
    assert.equal(card.time, "4000000");
    assert.equal(card.title, "x/y/c");
    assert.deepEqual(card.folder, ["dir-/x/y/", "collapsible-/x/y/", "content-/x/y/"]);
    assert.deepEqual(card.message, { name: "x/y/c.dot", content: dot("c"), creation_time: 4_000_000 });
    // "/" was the only folder when the first card came, so it opened by itself; later ones do not.
    assert.deepEqual(card.opened, [false, false, true]);
    await page.screenshot({ path: artifactPath("list-folders.png") });
  });

  test("previews render once the burst is over, only near the viewport and in open folders", async (t) => {
    const files = [];
    for (let i = 0; i < 12; i++) files.push({ name: `p${i}.dot`, content: dot(`p${i}`), mtime: 1e6 + i * 1000 });
    // "/" comes first and alone, so it opens by itself; sub/ then lands on top, closed.
    files.push({ name: "sub/hidden.dot", content: dot("hidden"), mtime: 2e6 });
    const { page, consoleMessages } = await openViewer(t, browser, files, { paused: true });
    await waitForCards(page, 13);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".toggle")].map((c) => c.checked)),
      [false, true]);
    await page.clock.runFor(299);
    await page.waitForTimeout(200); // real time for a render that must not start
    assert.deepEqual(await renderedPreviews(page), [], "nothing renders within 300 ms of the last card");

    await page.clock.runFor(1);
    await page.waitForFunction(() => document.querySelectorAll(".preview svg").length > 0);
    await page.waitForFunction(() => [...document.querySelectorAll(".preview")]
      .every((p) => !p.rendered || p.querySelector("svg")));
    const first = await renderedPreviews(page);
    assert.ok(first.includes("p11.dot"), `the top card renders: ${first}`);
    assert.ok(!first.includes("p0.dot"), `the bottom card waits: ${first}`);
    assert.ok(!first.includes("sub/hidden.dot"), "a closed folder renders nothing");
    await page.screenshot({ path: artifactPath("list-previews.png") });

    await page.evaluate(() => document.getElementById("p0.dot").scrollIntoView());
    await page.waitForFunction(() => document.getElementById("p0.dot").querySelector(".preview svg"));
    const svgCounts = await page.evaluate(() =>
      [...document.querySelectorAll(".preview")].map((p) => p.querySelectorAll("svg").length));
    assert.ok(svgCounts.every((n) => n <= 1), "each preview is rendered at most once");
    const node = await page.evaluate(() =>
      document.querySelector("#p0\\.dot .preview svg g.node title").textContent);
    assert.equal(node, "a");
    assert.deepEqual(unexpectedErrors(consoleMessages), []);
  });

  test("scrolling 500 cards: previews render only near the viewport and no card moves", { timeout: 120000 }, async (t) => {
    const files = [];
    for (let i = 0; i < 500; i++) {
      files.push({ name: `p${String(i).padStart(3, "0")}.dot`, content: pipelineDot(`p${i}`, 2 + (i % 4)), mtime: 1e6 + i * 1000 });
    }
    const { page, consoleMessages } = await openViewer(t, browser, files);
    await waitForCards(page, 500);
    // Previews of a scroll position: which rendered, where every card is on the page, and which
    // previews lie within the observers' 100 px around the viewport (slack: a pixel either way
    // for boxes that only touch that line).
    await page.evaluate(() => {
      window.__near = (p, slack) => {
        const r = p.getBoundingClientRect();
        return r.bottom > -100 - slack && r.top < window.innerHeight + 100 + slack;
      };
    });
    const state = () => page.evaluate(() => {
      const previews = [...document.querySelectorAll(".preview")];
      const ids = (list) => list.map((p) => p.parentElement.id);
      return {
        rendered: ids(previews.filter((p) => p.rendered)),
        may: ids(previews.filter((p) => window.__near(p, 1))),
        tops: previews.map((p) => p.parentElement.getBoundingClientRect().top + window.scrollY),
      };
    });
    // Until every preview near the viewport is drawn (the 300 ms quiet time comes first).
    const settled = async () => {
      await page.waitForFunction(() => [...document.querySelectorAll(".preview")]
        .every((p) => (!window.__near(p, -1) || p.rendered) && (!p.rendered || p.querySelector("svg"))),
      null, { timeout: 30000 });
      await page.waitForTimeout(100); // room for a render that must not happen
      return state();
    };
    const first = await settled();
    assert.ok(first.rendered.length >= 1 && first.rendered.length <= 4, `rendered at load: ${first.rendered}`);
    assert.ok(first.rendered.every((id) => first.may.includes(id)), `rendered at load: ${first.rendered}`);

    const rendered = new Set(first.rendered);
    for (let step = 1; step <= 12; step++) {
      await page.evaluate((y) => window.scrollTo(0, y), step * 700 + (step % 3) * 130);
      const now = await settled();
      const fresh = now.rendered.filter((id) => !rendered.has(id));
      for (const id of fresh) assert.ok(now.may.includes(id), `step ${step}: ${id} rendered away from the viewport`);
      assert.ok(fresh.length > 0, `step ${step}: the previews come into view render`);
      assert.deepEqual(now.tops, first.tops, `step ${step}: no card moved`);
      for (const id of fresh) rendered.add(id);
    }
    assert.ok(rendered.size < 60, `rendered in all: ${rendered.size}`);
    assert.deepEqual(unexpectedErrors(consoleMessages), []);
  });

  test("a preview that cannot be laid out logs why and says so in its card", async (t) => {
    const { page, consoleMessages } = await openViewer(t, browser, [
      { name: "good.dot", content: dot("good"), mtime: 1e6 },
      { name: "broken.dot", content: "digraph { a -> ; }\n", mtime: 2e6 },
    ]);
    await page.waitForSelector("[id='broken.dot'] .preview-error");
    await page.waitForSelector("[id='good.dot'] .preview svg");
    const logged = consoleMessages.filter((m) => m.type === "error" || m.type === "pageerror");
    assert.equal(logged.length, 1, JSON.stringify(logged));
    assert.equal(logged[0].type, "error");
    assert.match(logged[0].text, /^Failed rendering SVG: .*syntax error in line 1/);
    const card = await page.textContent("[id='broken.dot'] .preview");
    assert.match(card, /^This graph cannot be rendered: .*syntax error in line 1/);
    assert.ok(card.length < 160, card);
    assert.ok(await page.isVisible("[id='broken.dot'] .preview-error"));
  });

  test("search shows the fuzzy matches best first and clearing restores newest first", async (t) => {
    const names = ["camera-capture.dot", "speaker-output.dot", "camera-encoder.dot", "cam.dot", "network-sink.dot"];
    const { page } = await openViewer(t, browser,
      names.map((name, i) => ({ name, content: dot(name), mtime: 1e6 + i * 1000 })));
    await waitForCards(page, names.length);
    const shownCards = () => page.evaluate(() => [...document.querySelectorAll(".pipelineDiv")]
      .filter((c) => c.style.display !== "none")
      .map((c) => [c.id, Number(c.getAttribute("data_score"))]));

    // Ties keep Fuse's result order, which follows the cards' page order (newest first).
    const pageOrder = (await shownCards()).map(([id]) => id);
    await page.fill("#search", "camera");
    const expected = new Fuse(pageOrder.map((id) => ({ id, title: id.replace(".dot", "") })),
      { includeScore: true, threshold: 0.6, keys: ["title"] }).search("camera")
      .sort((a, b) => a.score - b.score).map((r) => r.item.id);
    const shown = await shownCards();
    assert.deepEqual(shown.map(([id]) => id), expected);
    assert.ok(expected.includes("camera-capture.dot") && !expected.includes("network-sink.dot"));
    for (let i = 1; i < shown.length; i++) assert.ok(shown[i - 1][1] <= shown[i][1], "best match first");
    await page.screenshot({ path: artifactPath("list-search.png") });

    await page.fill("#search", "");
    assert.deepEqual(await shownCards(), [...names].reverse().map((id) => [id, 0]));
  });

  test("a card opens the overlay; Escape and the close sign close it; the address follows", async (t) => {
    const { page, viewer, consoleMessages } = await openViewer(t, browser, [
      { name: "x/b.dot", content: dot("b", "\n  b -> c;"), mtime: 1e6 },
      { name: "a.dot", content: dot("a"), mtime: 2e6 },
    ]);
    await waitForCards(page, 2);
    await openFolder(page, "/x/");
    await page.click("[id='x/b.dot'] h2");
    await page.waitForSelector("#overlay #graph svg g.node[data-name]");
    assert.equal(new URL(page.url()).searchParams.get("pipeline"), "x/b.dot");
    const overlay = await page.evaluate(() => ({
      title: document.getElementById("title").textContent,
      // The overlay empties the titles (no native tooltips) and keeps the names here.
      nodes: [...document.querySelectorAll("#graph g.node")].map((n) => n.getAttribute("data-name")),
      instructions: document.querySelector(".overlay-instructions").textContent,
      save: document.getElementById("save-svg").textContent,
      count: document.querySelectorAll("#overlay").length,
    }));
    assert.equal(overlay.title, "x/b");
    assert.deepEqual(overlay.nodes.sort(), ["a", "b", "c"]);
    assert.match(overlay.instructions, /^Click node to highlight \| Esc to unhighlight/);
    assert.equal(overlay.save, "Save SVG");
    assert.equal(overlay.count, 1);
    await page.screenshot({ path: artifactPath("overlay-open.png") });

    // The first Escape is held back; the second, at once, closes.
    await page.keyboard.press("Escape");
    assert.equal(await page.$$eval("#overlay", (els) => els.length), 1);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#overlay", { state: "detached" });
    assert.equal(page.url(), `${viewer.url}/`);

    await page.goBack();
    await page.waitForSelector("#overlay #graph svg g.node[data-name]");
    assert.equal(await page.textContent("#title"), "x/b");

    await page.click("#overlay .closebtn");
    await page.waitForSelector("#overlay", { state: "detached" });
    assert.equal(new URL(page.url()).search, "");
    assert.deepEqual(unexpectedErrors(consoleMessages), []);
  });

  test("names made of markup are shown as text", async (t) => {
    const fileName = "<img src=x onerror=window.__injected=1>.dot";
    const dirName = "<b onmouseover=window.__injected=2>dir";
    const { page } = await openViewer(t, browser, [
      { name: fileName, content: dot("m1"), mtime: 1e6 },
      { name: `${dirName}/&amp;.dot`, content: dot("m2"), mtime: 2e6 },
    ]);
    await waitForCards(page, 2);
    const shown = await page.evaluate(() => ({
      titles: [...document.querySelectorAll(".pipelineDiv h2")].map((h) => h.textContent),
      labels: [...document.querySelectorAll(".lbl-toggle")].map((l) => l.textContent),
      markup: document.querySelectorAll("#pipelines img, #pipelines b").length,
    }));
    assert.deepEqual(shown.titles.sort(), [`${dirName}/&amp;`, "<img src=x onerror=window.__injected=1>"].sort());
    assert.deepEqual(shown.labels.sort(), ["/", `/${dirName}/`].sort());
    assert.equal(shown.markup, 0);
    await openFolder(page, "/");
    await page.click(`[id='${fileName}'] h2`);
    await page.waitForSelector("#overlay #graph svg");
    assert.equal(await page.textContent("#title"), "<img src=x onerror=window.__injected=1>");
    assert.equal(await page.evaluate(() => document.querySelectorAll("#overlay img").length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await page.screenshot({ path: artifactPath("markup-names.png") });
  });

  test("an address naming a page element that is no card opens nothing", async (t) => {
    const { page, consoleMessages } = await openViewer(t, browser,
      [{ name: "a.dot", content: dot("a"), mtime: 1e6 }], { url: "/?pipeline=search" });
    await waitForCards(page, 1);
    assert.equal(await page.$("#overlay"), null);
    assert.ok(consoleMessages.some((m) => m.text === "Pipeline search not found"));
    assert.deepEqual(unexpectedErrors(consoleMessages), []);
  });

  test("links in graph text keep only http, https and relative targets", async (t) => {
    const links = `
  j1 [URL="javascript:window.__injected=1", label="js"];
  j2 [URL=" JavaScript:window.__injected=2", label="js2"];
  d1 [URL="data:text/html,<script>window.__injected=3</script>", label="data"];
  v1 [URL="vbscript:x", label="vb"];
  h1 [URL="https://example.invalid/x", label="https"];
  h2 [URL="http://example.invalid/y", label="http"];
  r1 [URL="other.html#frag", label="relative"];
  r2 [URL="/?pipeline=a.dot", label="rooted"];`;
    const { page } = await openViewer(t, browser, [{ name: "links.dot", content: dot("links", links), mtime: 1e6 }]);
    await waitForCards(page, 1);
    const hrefs = (scope) => page.evaluate((sel) => [...document.querySelectorAll(`${sel} svg a`)]
      .map((a) => [a.querySelector("title")?.textContent ?? a.getAttribute("xlink:title"),
        a.getAttributeNS("http://www.w3.org/1999/xlink", "href") ?? a.getAttribute("href")]), scope);
    const safe = [["https", "https://example.invalid/x"], ["http", "http://example.invalid/y"],
      ["relative", "other.html#frag"], ["rooted", "/?pipeline=a.dot"]];
    const kept = (list) => list.filter(([, href]) => href !== null);

    await page.waitForFunction(() => document.querySelector(".preview svg a"));
    await page.waitForFunction(() => document.querySelectorAll(".preview svg a").length >= 8);
    const inPreview = await hrefs(".preview");
    assert.equal(inPreview.length, 8, JSON.stringify(inPreview));
    assert.deepEqual(kept(inPreview).map(([, h]) => h).sort(), safe.map(([, h]) => h).sort());

    await page.click("[id='links.dot'] h2");
    await page.waitForFunction(() => document.querySelectorAll("#graph svg a").length >= 8);
    await page.waitForFunction(() => ![...document.querySelectorAll("#graph svg a")]
      .some((a) => /script|data/i.test(a.getAttribute("xlink:href") ?? "")));
    const inOverlay = await hrefs("#graph");
    assert.deepEqual(kept(inOverlay).map(([, h]) => h).sort(), safe.map(([, h]) => h).sort());
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  test("theme switch persists and '/' focuses the search field", async (t) => {
    const { page } = await openViewer(t, browser, [{ name: "a.dot", content: dot("a"), mtime: 1e6 }]);
    const state = () => page.evaluate(() => ({
      light: document.body.classList.contains("svg-light-theme"),
      text: document.getElementById("svg-theme-btn").textContent,
      stored: localStorage.getItem("svg-theme"),
    }));
    assert.deepEqual(await state(), { light: false, text: "\u2600 Light SVGs", stored: null });
    await page.click("#svg-theme-btn");
    assert.deepEqual(await state(), { light: true, text: "\u{1F319} Dark SVGs", stored: "light" });
    await page.reload();
    assert.deepEqual(await state(), { light: true, text: "\u{1F319} Dark SVGs", stored: "light" });
    await waitForCards(page, 1);
    await page.screenshot({ path: artifactPath("list-light-theme.png") });
    await page.click("#svg-theme-btn");
    assert.deepEqual(await state(), { light: false, text: "\u2600 Light SVGs", stored: "dark" });

    await page.click("h1");
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "search");
    assert.equal(await page.inputValue("#search"), "", "the '/' is not typed into the field");
    await page.keyboard.press("/");
    assert.equal(await page.inputValue("#search"), "/", "inside the field '/' is typed");
  });
});
