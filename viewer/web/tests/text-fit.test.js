// Drawn text against the shapes Graphviz laid out: on a dump with long element names, every
// line of an element or pad lies inside its outline and no text runs off the drawing, in the
// list page's preview, the overlay and the stand-alone page, with both graph themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { artifactPath, launchBrowser, openViewer } from "./harness.js";
import { LONG_NAMES_DOT } from "./fixtures.js";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Every text of the drawing in root whose box leaves its element's or pad's outline, or the
// graph's background (the edge of the drawing), with the amounts by which it does.
const overflows = (page, root) => page.evaluate((sel) => {
  const svg = document.querySelector(`${sel} svg`);
  const graph = svg.querySelector("g.graph");
  const background = [...graph.children].find((c) => c.localName === "polygon").getBBox();
  const out = [];
  const check = (text, box, where) => {
    const b = text.getBBox();
    const by = [box.x - b.x, b.x + b.width - (box.x + box.width), box.y - b.y, b.y + b.height - (box.y + box.height)];
    if (by.some((d) => d > 0.01)) out.push(`${where}: ${text.textContent} by ${by.map((d) => d.toFixed(1)).join(" ")}`);
  };
  // A link's label lies in the gap Graphviz left for it: it may sit inside an element's outline
  // but must not reach into one it is not inside.
  const outlines = [...svg.querySelectorAll("g.node, g.cluster")].map((g) => g.querySelector("polygon, path, ellipse").getBBox());
  const intersects = (a, b) => a.x < b.x + b.width - 0.01 && b.x < a.x + a.width - 0.01
    && a.y < b.y + b.height - 0.01 && b.y < a.y + a.height - 0.01;
  const inside = (a, b) => a.x >= b.x - 0.01 && a.x + a.width <= b.x + b.width + 0.01
    && a.y >= b.y - 0.01 && a.y + a.height <= b.y + b.height + 0.01;
  let owned = 0;
  let linkLines = 0;
  for (const text of svg.querySelectorAll("text")) {
    check(text, background, "drawing");
    if (text.closest("g.edge")) {
      linkLines++;
      const b = text.getBBox();
      if (outlines.some((o) => intersects(b, o) && !inside(b, o))) out.push(`link: ${text.textContent} runs into an outline`);
      continue;
    }
    const owner = text.closest("g.node, g.cluster");
    if (!owner) continue;
    owned++;
    check(text, owner.querySelector("polygon, path, ellipse").getBBox(), owner.classList[0]);
  }
  return { out, owned, linkLines };
}, root);

const setTheme = (page, theme) => page.evaluate((t) => localStorage.setItem("svg-theme", t), theme);

describe("drawn text fits the layout", { timeout: 90000 }, () => {
  for (const theme of ["dark", "light"]) {
    test(`preview and overlay, ${theme} theme`, async (t) => {
      const { page } = await openViewer(t, browser, [{ name: "long.dot", content: LONG_NAMES_DOT, mtime: 1e6 }]);
      await setTheme(page, theme);
      await page.reload();
      await page.waitForSelector(".preview svg g.cluster");
      assert.equal(await page.evaluate(() => document.body.classList.contains("svg-light-theme")), theme === "light");
      const preview = await overflows(page, ".preview");
      assert.ok(preview.owned > 20, `element and pad lines: ${preview.owned}`);
      assert.ok(preview.linkLines > 8, `link label lines: ${preview.linkLines}`);
      assert.deepEqual(preview.out, [], "preview");
      await page.screenshot({ path: artifactPath(`text-fit-preview-${theme}.png`) });

      await page.click("[id='long.dot'] h2");
      await page.waitForSelector("#graph svg g.node[data-name]");
      assert.deepEqual((await overflows(page, "#graph")).out, [], "overlay");
      await page.screenshot({ path: artifactPath(`text-fit-overlay-${theme}.png`) });
    });
  }

  test("stand-alone page, both themes", async (t) => {
    const { page } = await openViewer(t, browser, [], { url: "/pipeline.html" });
    for (const theme of ["dark", "light"]) {
      await setTheme(page, theme);
      await page.evaluate((text) => sessionStorage.setItem("dot-long.dot", text), LONG_NAMES_DOT);
      await page.goto(`${new URL(page.url()).origin}/pipeline.html?pipeline=long.dot`);
      await page.waitForSelector("#pipeline-container svg g.cluster");
      assert.deepEqual((await overflows(page, "#pipeline-container")).out, [], theme);
    }
  });
});
