// The list page's module: the viewer connection, one folder per directory with a card per graph,
// lazy previews, the fuzzy search, the overlay that shows one graph, and the dump request.
// Everything taken from a file name goes into the page as text, never as markup.

const RECONNECT_MS = 10000;
const OBSERVER_DEBOUNCE_MS = 300;
const PREVIEW_MARGIN_PX = 100;

let ws = null;
let pendingObservers = [];
let observerTimer = null;
let overlay = null; // { element, manager }
const autoOpenedFolders = new WeakSet();

function pipelinesEl() {
  return document.getElementById("pipelines");
}

// The name without its first ".dot" (for ordinary names, the extension).
function titleOf(name) {
  return name.replace(".dot", "");
}

// "/" for a.dot, "/a/b/" for a/b/c.dot.
function folderKey(name) {
  const slash = name.lastIndexOf("/");
  return slash < 0 ? "/" : `/${name.slice(0, slash)}/`;
}

function cardById(id) {
  const el = document.getElementById(id);
  return el && el.classList.contains("pipelineDiv") ? el : null;
}

function element(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") el.className = value;
    else if (key === "text") el.textContent = value;
    else el.setAttribute(key, value);
  }
  el.append(...children);
  return el;
}

export function connectWs() {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  const url = `${scheme}//${window.location.hostname}:${window.location.port}/ws/`;
  const socket = new WebSocket(url);
  ws = socket;
  socket.addEventListener("open", () => {
    console.debug(`Connected to ${url}`);
    // The server sends the whole listing again on every connection.
    pipelinesEl().replaceChildren();
  });
  socket.addEventListener("message", (event) => handleMessage(event.data));
  socket.addEventListener("close", () => {
    socket.close();
    if (ws === socket) ws = null;
    setTimeout(connectWs, RECONNECT_MS);
  });
}

function handleMessage(text) {
  let obj;
  try {
    obj = JSON.parse(text);
  } catch (e) {
    console.error(`Error: ${e}`);
    throw e;
  }
  switch (obj.type) {
    case "NewDot":
      if (document.getElementById(obj.name)) {
        console.warn(`Pipeline ${obj.name} already exists`);
        return;
      }
      addCard(obj);
      break;
    case "DotRemoved":
      removeCard(obj.name);
      break;
    default:
      console.warn(`Unknown message type: ${obj.type}`);
  }
}

function folderContent(key) {
  const existing = document.getElementById(`content-${key}`);
  if (existing) return existing;
  const toggleId = `collapsible-${key}`;
  const checkbox = element("input", { type: "checkbox", id: toggleId, class: "toggle" });
  const label = element("label", { for: toggleId, class: "lbl-toggle", text: key });
  const content = element("div", { id: `content-${key}`, class: "collapsible-content" });
  const folder = element("div", { id: `dir-${key}`, class: "wrap-collabsible" },
    checkbox, label, content);
  pipelinesEl().prepend(folder);
  return content;
}

function addCard(obj) {
  const content = folderContent(folderKey(obj.name));
  const preview = element("div", { class: "preview" });
  preview.dotMessage = { name: obj.name, content: obj.content, creation_time: obj.creation_time };
  preview.rendered = false;
  const card = element("div", {
    id: obj.name,
    class: "content-inner pipelineDiv",
    data_score: "0",
    creation_time: String(obj.creation_time),
  }, element("h2", { text: titleOf(obj.name) }), preview);

  // A preview in a closed folder is clipped to nothing: it "intersects" with zero area, which
  // must not count.
  const observer = new IntersectionObserver((entries) => {
    if (!entries.some((entry) => entry.isIntersecting && entry.intersectionRatio > 0)) return;
    observer.unobserve(preview);
    renderPreview(preview);
  }, { rootMargin: `${PREVIEW_MARGIN_PX}px`, threshold: [0, 1] });
  pendingObservers.push([observer, preview]);
  // Arm the observers only once a burst of cards (the listing on connect) is over.
  clearTimeout(observerTimer);
  observerTimer = setTimeout(armObservers, OBSERVER_DEBOUNCE_MS);

  card.addEventListener("click", () => {
    const url = new URL(window.location.href);
    url.searchParams.set("pipeline", card.id);
    window.history.pushState({}, "", url);
    openOverlay(preview.dotMessage, card.id);
  });

  content.prepend(card);
  runSearch();
  updateFromUrl();
}

function armObservers() {
  const pending = pendingObservers;
  pendingObservers = [];
  for (const [observer, preview] of pending) observer.observe(preview);
}

function removeCard(name) {
  const card = cardById(name);
  if (!card) {
    console.error(`dot_div ${name} not found`);
    return;
  }
  const content = card.parentElement;
  if (name.includes("/") && content.children.length === 1) content.parentElement.remove();
  else card.remove();
  runSearch();
}

// A preview's box has its final height before anything is drawn in it (the stylesheet's), so
// previews that render do not move the cards below them.
function renderPreview(preview) {
  if (preview.rendered) return;
  preview.rendered = true;
  const failed = (message) => {
    console.error(`Failed rendering SVG: ${message}`);
    const reason = String(message ?? "").split("\n")[0].slice(0, 120);
    preview.replaceChildren(element("div", {
      class: "preview-error", text: `This graph cannot be rendered${reason ? `: ${reason}` : ""}`,
    }));
  };
  try {
    d3.select(preview)
      .graphviz({ useWorker: false, zoom: false, fit: true })
      .onerror(failed)
      .on("end", () => fitGraphText(preview.querySelector("svg")))
      .renderDot(preview.dotMessage.content);
  } catch (error) {
    failed(error instanceof Error ? error.message : error);
  }
}

// Moves the cards, in the given order, to the end of their own folder. Folders already in that
// order are left alone, so a listing of many cards does not move every card on each arrival.
function placeInOrder(cards) {
  const byFolder = new Map();
  for (const card of cards) {
    const list = byFolder.get(card.parentElement) ?? [];
    list.push(card);
    byFolder.set(card.parentElement, list);
  }
  for (const [content, list] of byFolder) {
    const children = content.children;
    const offset = children.length - list.length;
    if (list.every((card, i) => children[offset + i] === card)) continue;
    for (const card of list) content.appendChild(card);
  }
}

function runSearch() {
  const root = pipelinesEl();
  const folders = root.querySelectorAll(":scope > .wrap-collabsible");
  if (folders.length === 1 && !autoOpenedFolders.has(folders[0])) {
    autoOpenedFolders.add(folders[0]);
    folders[0].querySelector(".toggle").checked = true;
  }

  const cards = [...root.querySelectorAll(".pipelineDiv")];
  const text = document.getElementById("search")?.value ?? "";
  if (text === "") {
    for (const card of cards) {
      card.style.display = "";
      card.setAttribute("data_score", "0");
    }
    const time = (card) => parseInt(card.getAttribute("creation_time"), 10) || 0;
    placeInOrder(cards.sort((a, b) => time(b) - time(a)));
    return;
  }

  const fuse = new Fuse(cards.map((card) => ({ id: card.id, title: titleOf(card.id) })), {
    includeScore: true,
    threshold: 0.6,
    keys: ["title"],
  });
  const byId = new Map(cards.map((card) => [card.id, card]));
  for (const card of cards) card.style.display = "none";
  const shown = fuse.search(text).map((result) => {
    const card = byId.get(result.item.id);
    card.style.display = "";
    card.setAttribute("data_score", String(result.score));
    return { card, score: result.score };
  });
  placeInOrder(shown.sort((a, b) => a.score - b.score).map(({ card }) => card));
}

export function connectSearch() {
  document.getElementById("search").addEventListener("input", runSearch);
}

export function updateFromUrl() {
  const pipeline = new URLSearchParams(window.location.search).get("pipeline");
  if (!pipeline) return;
  const card = cardById(pipeline);
  if (!card) {
    console.log(`Pipeline ${pipeline} not found`);
    return;
  }
  openOverlay(card.querySelector(".preview").dotMessage, pipeline);
}

function openOverlay(message, fileName) {
  if (overlay) {
    console.log("Overlay already exists");
    return;
  }
  const close = element("a", { href: "#", class: "closebtn", text: "\u00d7" });
  close.addEventListener("click", (event) => {
    event.preventDefault();
    event.stopPropagation();
    removePipelineOverlay();
  });
  const el = element("div", { id: "overlay", class: "overlay" },
    element("div", { class: "overlay-header" }, element("h2", { id: "title", text: titleOf(fileName) }), close),
    element("div", { class: "overlay-content" }, element("div", { id: "graph" })),
    element("div", {
      class: "overlay-instructions",
      text: "Click node to highlight | Esc to unhighlight | Esc\u00d72 to close | Ctrl+Scroll to zoom | Scroll to pan | Double-click text to copy",
    }),
    element("div", { class: "overlay-actions" }, element("button", { id: "save-svg", text: "Save SVG" })));
  document.body.appendChild(el);
  const manager = new SvgOverlayManager();
  overlay = { element: el, manager };
  Promise.resolve(manager.init(message.content, fileName)).catch((error) => {
    console.error(`Failed rendering ${fileName}: ${error}`);
  });
}

export function removePipelineOverlay(noHistoryUpdate) {
  if (!overlay) return;
  const { element: el, manager } = overlay;
  overlay = null;
  manager.destroy();
  el.remove();
  if (noHistoryUpdate !== true) {
    const url = new URL(window.location.href);
    url.searchParams.delete("pipeline");
    window.history.pushState({}, "", url);
  }
  runSearch();
}

export function dumpPipelines() {
  // A socket that is still connecting cannot send: the request would throw.
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "Snapshot" }));
}
