// The script bundle in the page: its globals, a Graphviz layout round trip, and the embedded
// files served by the real viewer with the bytes of the tree and build.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser, openViewer } from "./harness.js";

const webDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const bundlePath = process.env.MRW_WEB_BUNDLE ?? path.join(webDir, "../../build/viewer/web/dist/bundle.js");

// The table's paths, as CMakeLists.txt lists them.
function tablePaths() {
  const text = readFileSync(path.join(webDir, "CMakeLists.txt"), "utf8");
  const list = /set\(MRW_WEB_FILES\s+([^)]*)\)/.exec(text)[1];
  return list.split(/\s+/).filter(Boolean);
}

const MIME = { ".css": "text/css", ".js": "text/javascript", ".html": "text/html", ".png": "image/png", ".jpeg": "image/jpeg" };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe("script bundle", { timeout: 60000 }, () => {
  test("publishes d3 with graphviz(), Graphviz, Fuse, the text fitting and the caps parser", async (t) => {
    const { page, consoleMessages } = await openViewer(t, browser);
    const globals = await page.evaluate(() => ({
      types: ["d3", "Graphviz", "Fuse", "fitGraphText", "escapeHtml", "MrwCaps", "MrwStructure", "unwrapValue", "valueToStringBare"]
        .map((name) => [name, typeof window[name]]),
      selectionGraphviz: typeof d3.select(document.body).graphviz,
      // d3-graphviz and d3 share one d3-selection: the method sits on d3's own prototype.
      sharedSelection: typeof d3.selection.prototype.graphviz,
      zoom: typeof d3.zoom,
      fuse: Fuse.version,
      caps: MrwCaps.fromString("video/x-raw, width=(int)1920, framerate=(fraction)30/1")[0].width,
      bare: valueToStringBare(MrwStructure.fromString("s, r=(double)2").getTyped("r")),
    }));
    assert.deepEqual(globals.types, [["d3", "object"], ["Graphviz", "function"], ["Fuse", "function"],
      ["fitGraphText", "function"], ["escapeHtml", "function"], ["MrwCaps", "function"], ["MrwStructure", "function"], ["unwrapValue", "function"],
      ["valueToStringBare", "function"]]);
    assert.equal(globals.selectionGraphviz, "function");
    assert.equal(globals.sharedSelection, "function");
    assert.equal(globals.zoom, "function");
    assert.equal(globals.fuse, "7.1.0");
    assert.equal(globals.caps, 1920);
    assert.equal(globals.bare, "2.0");
    assert.deepEqual(consoleMessages.filter((m) => m.type === "error" || m.type === "pageerror"), []);
  });

  test("Graphviz lays out in the page: dot to xdot, then nop2 keeps the positions", async (t) => {
    const { page } = await openViewer(t, browser);
    const result = await page.evaluate(async () => {
      const graphviz = await Graphviz.load();
      const dot = 'digraph g { a -> b [tooltip="video/x-raw"]; b -> c; }';
      const svg = graphviz.layout(dot, "svg", "dot");
      const xdot = graphviz.layout(dot, "xdot", "dot");
      const json = JSON.parse(graphviz.layout(xdot, "json", "nop2"));
      const again = JSON.parse(graphviz.layout(dot, "json", "dot"));
      const pos = (j) => Object.fromEntries(j.objects.map((o) => [o.name, o.pos]));
      return {
        svg: svg.includes("<svg") && svg.includes("<title>a&#45;&gt;b</title>"),
        names: json.objects.map((o) => o.name),
        tooltip: json.edges.find((e) => e.tooltip)?.tooltip,
        tailHead: json.edges.map((e) => `${json.objects[e.tail].name}->${json.objects[e.head].name}`),
        samePositions: JSON.stringify(pos(json)) === JSON.stringify(pos(again)),
        error: (() => { try { graphviz.layout("digraph { a -> }", "svg", "dot"); return null; } catch (e) { return String(e); } })(),
      };
    });
    assert.ok(result.svg);
    assert.deepEqual(result.names, ["a", "b", "c"]);
    assert.equal(result.tooltip, "video/x-raw");
    assert.deepEqual(result.tailHead, ["a->b", "b->c"]);
    assert.ok(result.samePositions, "nop2 on xdot reproduces the dot layout");
    assert.match(result.error, /syntax error/i);
  });

  test("the viewer serves every file of the table present in the tree, with its bytes and type", async (t) => {
    const { viewer } = await openViewer(t, browser);
    const paths = tablePaths();
    assert.equal(paths.length, 26);
    const present = [];
    for (const p of paths) {
      const local = p === "dist/bundle.js" ? bundlePath : path.join(webDir, p);
      const res = await fetch(`${viewer.url}/${p}`);
      if (!existsSync(local)) {
        assert.equal(res.status, 404, `${p} is not in the tree yet`);
        continue;
      }
      present.push(p);
      assert.equal(res.status, 200, p);
      assert.equal(res.headers.get("content-type"), MIME[path.extname(p)], p);
      assert.ok(Buffer.from(await res.arrayBuffer()).equals(readFileSync(local)), `${p}: same bytes`);
    }
    for (const p of ["index.html", "dist/bundle.js", "js/mrwdots.js", "images/favicon.png"]) {
      assert.ok(present.includes(p), p);
    }
    const index = await fetch(`${viewer.url}/`);
    assert.ok(Buffer.from(await index.arrayBuffer()).equals(readFileSync(path.join(webDir, "index.html"))));
  });
});
