// The list page while the viewer runs: files renamed into the tree and removed, a graph named in
// the address before it exists, the dump request reaching a snapshot client, and reconnection.
import assert from "node:assert/strict";
import { rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";
import {
  artifactPath, dot, launchBrowser, listing, makeDotDir, openViewer, putDot, startViewer, waitForCards,
} from "./harness.js";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const waitForListing = (page, want) => page.waitForFunction((expected) => JSON.stringify(
  [...document.querySelectorAll("#pipelines > .wrap-collabsible")].map((folder) => ({
    key: folder.querySelector(".lbl-toggle").textContent,
    cards: [...folder.querySelectorAll(".pipelineDiv")].map((c) => c.id),
  }))) === expected, JSON.stringify(want));

// A snapshot client: an independent WebSocket client on "/snapshot/" that records what it gets.
async function snapshotClient(t, viewer) {
  const socket = new WebSocket(`ws://127.0.0.1:${viewer.port}/snapshot/`);
  const received = [];
  socket.on("message", (data) => received.push(data.toString()));
  await new Promise((resolve, reject) => { socket.once("open", resolve); socket.once("error", reject); });
  t.after(() => socket.close());
  return { socket, received };
}

async function until(predicate, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe("live list", { timeout: 60000 }, () => {
  test("files renamed into the tree appear and removed ones disappear", async (t) => {
    const { page, dotdir, consoleMessages } = await openViewer(t, browser, [
      { name: "a.dot", content: dot("a"), mtime: 1e6 },
      { name: "x/b.dot", content: dot("b"), mtime: 2e6 },
    ]);
    await waitForListing(page, [{ key: "/x/", cards: ["x/b.dot"] }, { key: "/", cards: ["a.dot"] }]);

    await putDot(dotdir, "x/y/c.dot", dot("c"));
    await putDot(dotdir, "a2.dot", dot("a2"));
    await waitForListing(page, [{ key: "/x/y/", cards: ["x/y/c.dot"] }, { key: "/x/", cards: ["x/b.dot"] },
      { key: "/", cards: ["a2.dot", "a.dot"] }]);
    await page.screenshot({ path: artifactPath("live-added.png") });

    // A second "NewDot" for a listed name (a new dump renamed over it) is ignored.
    await putDot(dotdir, "a.dot", dot("changed"));
    await until(() => consoleMessages.some((m) => m.text === "Pipeline a.dot already exists"), "the warning");
    assert.equal(await page.evaluate(() => document.getElementById("a.dot").querySelector(".preview").dotMessage.content),
      dot("a"));

    // The only card of a folder takes the folder with it; "/" stays even when empty.
    await rm(path.join(dotdir, "x/b.dot"));
    await waitForListing(page, [{ key: "/x/y/", cards: ["x/y/c.dot"] }, { key: "/", cards: ["a2.dot", "a.dot"] }]);
    await rm(path.join(dotdir, "a.dot"));
    await rm(path.join(dotdir, "a2.dot"));
    await waitForListing(page, [{ key: "/x/y/", cards: ["x/y/c.dot"] }, { key: "/", cards: [] }]);

    // A file written in place is not announced, but its removal is: the page only logs it.
    await writeFile(path.join(dotdir, "in-place.dot"), dot("in-place"));
    await rm(path.join(dotdir, "in-place.dot"));
    await until(() => consoleMessages.some((m) => m.text === "dot_div in-place.dot not found"), "the error");
    assert.deepEqual(await listing(page), [{ key: "/x/y/", cards: ["x/y/c.dot"] }, { key: "/", cards: [] }]);
  });

  test("a folder alone on the page opens by itself once; the user's choice then holds", async (t) => {
    const { page, dotdir } = await openViewer(t, browser, [{ name: "a.dot", content: dot("a"), mtime: 1e6 }]);
    await waitForCards(page, 1);
    const opened = () => page.evaluate(() => document.getElementById("collapsible-/").checked);
    assert.equal(await opened(), true);
    await page.click("label[for='collapsible-/']");
    assert.equal(await opened(), false);
    await putDot(dotdir, "b.dot", dot("b"));
    await waitForCards(page, 2);
    assert.equal(await opened(), false);
  });

  test("a graph named in the address opens as soon as its card arrives", async (t) => {
    const { page, dotdir, consoleMessages } = await openViewer(t, browser,
      [{ name: "a.dot", content: dot("a"), mtime: 1e6 }], { url: "/?pipeline=sub%2Flate.dot" });
    await waitForCards(page, 1);
    assert.ok(consoleMessages.some((m) => m.text === "Pipeline sub/late.dot not found"));
    assert.equal(await page.$("#overlay"), null);
    await putDot(dotdir, "sub/late.dot", dot("late"));
    await page.waitForSelector("#overlay #graph svg g.node");
    assert.equal(await page.textContent("#title"), "sub/late");
  });

  test("Dump Pipelines reaches a snapshot client, whose dump comes back as a card", async (t) => {
    const { page, viewer, dotdir } = await openViewer(t, browser, [{ name: "a.dot", content: dot("a"), mtime: 1e6 }]);
    await waitForCards(page, 1);
    const client = await snapshotClient(t, viewer);
    // A snapshot client answers the request by writing a dump into the watched directory.
    client.socket.on("message", () => putDot(dotdir, "snapshot/fresh.dot", dot("fresh")));
    await page.click("#dump-button");
    await until(() => client.received.length === 1, "the snapshot request");
    assert.deepEqual(JSON.parse(client.received[0]), { type: "Snapshot" });
    await waitForCards(page, 2);
    assert.ok(await page.$("[id='snapshot/fresh.dot']"));
  });

  test("after a lost connection the page retries every 10 s and refills the list", async (t) => {
    const { page, viewer } = await openViewer(t, browser,
      [{ name: "old.dot", content: dot("old"), mtime: 1e6 }], { paused: true });
    await waitForCards(page, 1);
    await page.evaluate(() => {
      window.__sockets = [];
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          window.__sockets.push(this);
        }
      };
    });
    const sockets = () => page.evaluate(() => window.__sockets.map((s) => s.readyState));

    await viewer.stop();
    await page.waitForFunction(() => document.querySelector("#dump-button"));
    // Nothing to send while disconnected, and no error either.
    await page.click("#dump-button");

    const dotdir = await makeDotDir();
    t.after(() => rm(dotdir, { recursive: true, force: true }));
    await putDot(dotdir, "new.dot", dot("new"), 2e6);
    await page.clock.runFor(9999);
    assert.deepEqual(await sockets(), [], "no retry before 10 s");
    assert.deepEqual((await listing(page))[0].cards, ["old.dot"], "the list stays until a new connection");

    await page.clock.runFor(1);
    assert.equal((await sockets()).length, 1, "first retry at 10 s");
    await page.waitForFunction(() => window.__sockets[0].readyState === WebSocket.CLOSED);
    await page.clock.runFor(10000);
    assert.equal((await sockets()).length, 2, "second retry 10 s later");
    await page.waitForFunction(() => window.__sockets[1].readyState === WebSocket.CLOSED);

    const restarted = await startViewer(dotdir, { port: viewer.port });
    t.after(() => restarted.stop());
    const client = await snapshotClient(t, restarted);
    await page.clock.runFor(10000);
    await waitForListing(page, [{ key: "/", cards: ["new.dot"] }]);
    assert.equal((await sockets()).length, 3);
    assert.deepEqual(client.received, [], "the click while disconnected sent nothing");
    await page.click("#dump-button");
    await until(() => client.received.length === 1, "the snapshot request after reconnecting");
  });

  test("a page served over https on its default port connects with wss to its own host", async (t) => {
    const dotdir = await makeDotDir();
    t.after(() => rm(dotdir, { recursive: true, force: true }));
    await putDot(dotdir, "a.dot", dot("a"), 1e6);
    const viewer = await startViewer(dotdir);
    t.after(() => viewer.stop());
    const context = await browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    // The page's files come from the real viewer; its WebSocket is relayed to the real one.
    await page.route("https://viewer.test/**", async (route) => {
      const url = new URL(route.request().url());
      const res = await fetch(`${viewer.url}${url.pathname}`);
      await route.fulfill({ status: res.status, headers: Object.fromEntries(res.headers),
        body: Buffer.from(await res.arrayBuffer()) });
    });
    const urls = [];
    await page.routeWebSocket(/.*/, (route) => {
      urls.push(route.url());
      const upstream = new WebSocket(`ws://127.0.0.1:${viewer.port}/ws/`);
      const pending = [];
      upstream.on("open", () => pending.splice(0).forEach((m) => upstream.send(m)));
      upstream.on("message", (data) => route.send(data.toString()));
      route.onMessage((m) => (upstream.readyState === WebSocket.OPEN ? upstream.send(m) : pending.push(m)));
      route.onClose(() => upstream.close());
      t.after(() => upstream.close());
    });
    await page.goto("https://viewer.test/");
    await waitForCards(page, 1);
    assert.deepEqual(urls, ["wss://viewer.test/ws/"]);
  });
});
