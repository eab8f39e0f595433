// SvgOverlayManager: one graph in the list page's overlay. The graph is laid out once, with
// "dot", and drawn at once; what only tooltips and highlighting need (the caps of every link, the
// links between pads, the name index) is read after the first frame, in idle time or on the
// first use that needs it. Then zoom and pan, highlighting of pad chains, element zoom, the
// two-press Escape, "Save SVG", tooltips and label work.
//
// The drawing has thousands of groups: its pointer handling is one set of listeners on the SVG
// that finds the group under the pointer, not listeners on every group.

const MIN_SCALE = 0.01;
const MAX_SCALE = 500;
const LINE_PX = 18;
const ESCAPE_WINDOW_MS = 2000;
const ZOOM_PADDING_PX = 40;
const ZOOM_ANIMATION_MS = 750;
const IDLE_TIMEOUT_MS = 500;
const BOX_GRID_CELLS = 64;
// A highlight marks the drawing and its lit groups with a class each; one rule dims the rest, so
// a highlight touches only the groups whose state changes. The rule travels inside the SVG, so a
// saved drawing shows the highlight as the overlay did.
const HIGHLIGHTING = "mrw-highlighting";
const LIT = "mrw-lit";
const DIM_RULE = `svg.${HIGHLIGHTING} g.node:not(.${LIT}), svg.${HIGHLIGHTING} g.edge:not(.${LIT}) `
  + "{ opacity: 0.35; filter: grayscale(1); }";

// Compass points end a node name in an edge title ("a:s->b:nw"); ports elsewhere stay.
function stripCompass(title) {
  return title.replace(/:[nsew][ew]?(?=->|$)/g, "");
}

// A group's own title, found without copying its children: this runs for every group.
function ownTitle(group) {
  for (let c = group.firstElementChild; c; c = c.nextElementSibling) if (c.localName === "title") return c;
  return null;
}

function easeInOutCubic(t) {
  return t < 0.5 ? 4 * t * t * t : 1 - (-2 * t + 2) ** 3 / 2;
}

class SvgOverlayManager {
  constructor() {
    this.pipelineTitle = "";
    this.gv = null;
    this._nodesByName = new Map();
    this._edgesByName = new Map();
    this._capsMap = new Map();
    this._linksOut = new Map();
    this._linksIn = new Map();
    this._groupsByName = new Map();
    this._lit = new Set();
    this._groupCount = 0;
    this._blockSize = null;
    this._highlighted = false;
    this._abortController = null;
    this._escapePending = false;
    this._escapeTimer = null;
    this._animation = null;
    this._destroyed = false;
    this._dotContent = "";
    this._graphviz = null;
    this._graphvizLoad = null;
    this._prepared = false;
    this._idle = null;
    this._reorder = null;
    this._overlapping = null; // group -> the groups its box overlaps, once prepared
    this._resolvePrepared = null;
    // Settles once the caps and links are read (after the first frame).
    this.prepared = new Promise((resolve) => { this._resolvePrepared = resolve; });
  }

  async init(dotContent, pipelineTitle) {
    this.pipelineTitle = pipelineTitle ?? "";
    this._dotContent = dotContent;
    this.tooltipManager = new TooltipManager();
    this.pipelineNavigationManager = new PipelineNavigationManager(this.tooltipManager);
    this.textEllipsizerManager = new TextEllipsizerManager(
      this.tooltipManager, this.pipelineNavigationManager, (text) => this.capsHtmlForLabel(text));
    // For the caps pass after the first frame; the renderer loads the same module meanwhile.
    this._graphvizLoad = Graphviz.load().then((graphviz) => { this._graphviz = graphviz; })
      .catch((error) => console.error(`Graphviz did not load: ${error}`));
    // Measured while the block is still empty: asked once the graph is in, the size would force
    // a layout of the whole drawing before its first frame, and the frame would lay it out again.
    const block = document.getElementById("graph");
    this._blockSize = { width: block?.clientWidth ?? 0, height: block?.clientHeight ?? 0 };
    // The one "dot" layout, straight to the drawing.
    await new Promise((resolve, reject) => {
      this.gv = d3.select("#graph")
        .graphviz({ useWorker: false, engine: "dot", zoom: true, fit: true })
        .onerror((message) => {
          this.showError(message);
          reject(new Error(message));
        })
        .on("end", () => {
          if (!this._destroyed) this.onSvgReady();
          resolve();
        })
        .renderDot(dotContent);
    });
  }

  // Without this the overlay would stay empty with no word of why.
  showError(error) {
    const graph = document.getElementById("graph");
    if (!graph || this._destroyed) return;
    const box = document.createElement("div");
    box.className = "render-error";
    box.textContent = `This graph cannot be rendered: ${error instanceof Error ? error.message : error}`;
    graph.replaceChildren(box);
  }

  // Caps per link, and every link (the invisible ones that tie an element's pads together
  // included: the drawing leaves those out) for walking pad chains. The graph text is read
  // through "nop", which lays nothing out: names, ends and attributes are all this needs.
  indexLayout(json) {
    const objects = json.objects ?? [];
    for (const edge of json.edges ?? []) {
      const tail = objects[edge.tail]?.name;
      const head = objects[edge.head]?.name;
      if (tail === undefined || head === undefined) continue;
      if (edge.tooltip !== undefined) this._capsMap.set(`${tail}->${head}`, edge.tooltip);
      const link = (map, from, to) => {
        if (!map.has(from)) map.set(from, []);
        map.get(from).push(to);
      };
      link(this._linksOut, tail, head);
      link(this._linksIn, head, tail);
    }
  }

  // Everything only tooltips and highlighting need; false while Graphviz has not loaded.
  prepare() {
    if (this._prepared) return true;
    const svg = this.svg();
    if (this._destroyed || !svg || !this._graphviz) return false;
    this._prepared = true;
    this.cancelIdle();
    try {
      this.indexLayout(JSON.parse(this._graphviz.layout(this._dotContent, "json0", "nop")));
    } catch (error) {
      // Drawn by the same Graphviz, so not expected; the drawing stays usable without chains.
      console.error(`Reading the links failed: ${error}`);
    }
    this.indexGraph(svg);
    this.indexBoxes(svg);
    this.prepareHighlighting(svg);
    this.setUpCapsTooltips(svg);
    // Our tooltips replace the browser's: titles and link titles are emptied.
    for (const title of svg.querySelectorAll("title")) title.textContent = "";
    for (const a of svg.querySelectorAll("a")) a.removeAttributeNS("http://www.w3.org/1999/xlink", "title");
    this._resolvePrepared();
    return true;
  }

  // Runs fn once prepared: at once when it is, else after preparing now (the first hover or
  // click waits for the pass rather than getting a wrong answer).
  whenPrepared(fn) {
    if (this.prepare()) {
      fn();
      return;
    }
    this._graphvizLoad?.then(() => { if (this.prepare()) fn(); });
  }

  // Runs fn in idle time (within 500 ms); gives the function that cancels it.
  whenIdle(fn) {
    if (window.requestIdleCallback) {
      const id = requestIdleCallback(fn, { timeout: IDLE_TIMEOUT_MS });
      return () => cancelIdleCallback(id);
    }
    const id = setTimeout(fn, 0);
    return () => clearTimeout(id);
  }

  schedulePreparation() {
    this._idle = this.whenIdle(() => {
      this._idle = null;
      this.whenPrepared(() => {});
    });
  }

  cancelIdle() {
    this._idle?.();
    this._idle = null;
  }

  svg() {
    return document.querySelector("#graph svg");
  }

  // Before the first frame only what the frame draws, and listeners that cost nothing until used.
  onSvgReady() {
    const svg = this.svg();
    if (!svg) return;
    this.fitSvg(svg);
    this.setUpZoom(svg);
    this.processSvgContent(svg);
    this.setUpPointer(svg);
    this.setUpKeyboard();
    this.setUpSaveSvg();
    this.schedulePreparation();
  }

  fitSvg(svg) {
    const size = this._blockSize ?? { width: 0, height: 0 };
    if (!size.width || !size.height) return;
    const vb = svg.viewBox?.baseVal;
    if (!vb || (!vb.width && !vb.height)) {
      const w = parseFloat(svg.getAttribute("width")) || 0;
      const h = parseFloat(svg.getAttribute("height")) || 0;
      svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
    }
    for (const dim of ["width", "height"]) {
      svg.setAttribute(dim, "100%");
      svg.style[dim] = "100%";
    }
  }

  zoomParts() {
    const behavior = this.gv?.zoomBehavior?.();
    const selection = this.gv?.zoomSelection?.();
    return behavior && selection ? { behavior, selection } : null;
  }

  setUpZoom(svg) {
    try {
      const zoom = this.zoomParts();
      if (!zoom) return;
      zoom.behavior.scaleExtent([MIN_SCALE, MAX_SCALE]);
      zoom.selection.on("dblclick.zoom", null);
      zoom.selection.on("wheel.zoom", null);
    } catch {
      // the renderer's zoom stays as it is
    }
    svg.addEventListener("wheel", (event) => this.onWheel(event, svg), { passive: false });
  }

  onWheel(event, svg) {
    event.preventDefault();
    const zoom = this.zoomParts();
    if (!zoom) return;
    const unit = event.deltaMode === 1 ? LINE_PX : event.deltaMode === 2 ? window.innerHeight : 1;
    const dx = event.deltaX * unit;
    const dy = event.deltaY * unit;
    const t = d3.zoomTransform(zoom.selection.node());
    let next;
    if (event.ctrlKey) {
      const k = Math.min(MAX_SCALE, Math.max(MIN_SCALE, t.k * 2 ** (-dy * 0.002)));
      const [px, py] = d3.pointer(event, svg);
      next = d3.zoomIdentity.translate(px - (k / t.k) * (px - t.x), py - (k / t.k) * (py - t.y)).scale(k);
    } else {
      const vbWidth = svg.viewBox?.baseVal?.width;
      const screenWidth = svg.getBoundingClientRect().width;
      if (!vbWidth || !screenWidth) return;
      const perPx = vbWidth / screenWidth;
      next = d3.zoomIdentity.translate(t.x - dx * perPx, t.y - dy * perPx).scale(t.k);
    }
    zoom.selection.call(zoom.behavior.transform, next);
  }

  indexGraph(svg) {
    // Node and link names apart: "a->b" could name a node too.
    const index = (selector, map, kind) => {
      for (const group of svg.querySelectorAll(selector)) {
        const title = ownTitle(group);
        if (!title) continue;
        const name = stripCompass(title.textContent);
        group.setAttribute("data-name", name);
        map.set(name, group);
        // Links drawn twice between the same pads share a name; both light up.
        const key = `${kind}${name}`;
        if (!this._groupsByName.has(key)) this._groupsByName.set(key, []);
        this._groupsByName.get(key).push(group);
      }
    };
    index("g.node", this._nodesByName, "n:");
    index("g.edge", this._edgesByName, "e:");
    this._groupCount = svg.querySelectorAll("g.node, g.edge").length;
  }

  // The node, then downstream and upstream separately: a tee's other branch is not reached.
  connectedSet(name) {
    const nodes = new Set([name]);
    const edges = new Set();
    const walk = (links, edgeName) => {
      const queue = [name];
      const seen = new Set([name]);
      while (queue.length) {
        const from = queue.shift();
        for (const to of links.get(from) ?? []) {
          edges.add(edgeName(from, to));
          if (seen.has(to)) continue;
          seen.add(to);
          nodes.add(to);
          queue.push(to);
        }
      }
    };
    walk(this._linksOut, (from, to) => `${from}->${to}`);
    walk(this._linksIn, (from, to) => `${to}->${from}`);
    return { nodes, edges };
  }

  highlight(name) {
    const svg = this.svg();
    if (!svg) return;
    const { nodes, edges } = this.connectedSet(name);
    const lit = new Set();
    const light = (kind, names) => {
      for (const n of names) for (const group of this._groupsByName.get(`${kind}${n}`) ?? []) lit.add(group);
    };
    light("n:", nodes);
    light("e:", edges);
    for (const group of this._lit) if (!lit.has(group)) group.classList.remove(LIT);
    for (const group of lit) group.classList.add(LIT);
    this._lit = lit;
    svg.classList.add(HIGHLIGHTING);
    this.cancelReorder();
    if (lit.size < this._groupCount) {
      // Drawn on top at once where it shows; the rest of the order follows when idle.
      this.raiseOverlapping(lit);
      this._reorder = this.whenIdle(() => {
        this._reorder = null;
        this.raise(lit);
      });
    }
    this._highlighted = true;
  }

  cancelReorder() {
    this._reorder?.();
    this._reorder = null;
  }

  // Boxes of the drawn groups in the graph's units (zooming transforms the graph as a whole), and
  // a grid over them for finding the groups a box overlaps.
  indexBoxes(svg) {
    const boxes = new Map();
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    for (const group of svg.querySelectorAll("g.node, g.edge, g.cluster")) {
      const { x, y, width, height } = group.getBBox();
      boxes.set(group, { x0: x, y0: y, x1: x + width, y1: y + height });
      left = Math.min(left, x);
      top = Math.min(top, y);
      right = Math.max(right, x + width);
      bottom = Math.max(bottom, y + height);
    }
    const cell = Math.max(right - left, bottom - top, 1) / BOX_GRID_CELLS;
    const cells = new Map();
    const span = (b, visit) => {
      for (let i = Math.floor((b.x0 - left) / cell); i <= Math.floor((b.x1 - left) / cell); i++) {
        for (let j = Math.floor((b.y0 - top) / cell); j <= Math.floor((b.y1 - top) / cell); j++) visit(`${i},${j}`);
      }
    };
    for (const [group, box] of boxes) {
      span(box, (key) => {
        if (!cells.has(key)) cells.set(key, []);
        cells.get(key).push(group);
      });
    }
    this._overlapping = (group) => {
      const box = boxes.get(group);
      const found = new Set();
      if (!box) return found;
      span(box, (key) => {
        for (const other of cells.get(key) ?? []) {
          const b = boxes.get(other);
          if (other !== group && b.x0 <= box.x1 && box.x0 <= b.x1 && b.y0 <= box.y1 && box.y0 <= b.y1) found.add(other);
        }
      });
      return found;
    };
  }

  // The lit groups that a dimmed one after them overlaps go to the end of their parent, in their
  // order, and with them every lit group after them that they overlap (so lit groups keep their
  // order where they meet). What does not overlap is drawn the same in any order: it stays.
  raiseOverlapping(lit) {
    if (!this._overlapping) return;
    const parents = new Set();
    for (const group of lit) parents.add(group.parentNode);
    for (const parent of parents) {
      const children = [...parent.children];
      const index = new Map(children.map((c, i) => [c, i]));
      const moving = [];
      const moves = new Set();
      for (const group of children) {
        if (!lit.has(group)) continue;
        const i = index.get(group);
        for (const other of this._overlapping(group)) {
          const j = index.get(other);
          if (j === undefined) continue;
          if (j > i ? !lit.has(other) : moves.has(other)) {
            moves.add(group);
            moving.push(group);
            break;
          }
        }
      }
      for (const group of moving) parent.appendChild(group);
    }
  }

  // Each parent's lit groups are drawn after everything else in it, both in their order as
  // before. Only what is out of place moves (a move lays a group out again): the lit groups
  // before the last other child go to the end, or the other children after the first lit group
  // go before it, whichever are fewer. With nothing dimmed the order does not matter.
  raise(lit) {
    const parents = new Set();
    for (const group of lit) parents.add(group.parentNode);
    for (const parent of parents) {
      const children = [...parent.children];
      const lastOther = children.findLastIndex((c) => !lit.has(c));
      const firstLit = children.findIndex((c) => lit.has(c));
      if (lastOther < 0 || firstLit > lastOther) continue;
      const litEarly = children.slice(0, lastOther).filter((c) => lit.has(c));
      const otherLate = children.slice(firstLit + 1).filter((c) => !lit.has(c));
      if (litEarly.length <= otherLate.length) {
        // After the last other child, before the lit groups already there.
        const after = children[lastOther].nextSibling;
        for (const group of litEarly) parent.insertBefore(group, after);
      } else {
        const before = children[firstLit];
        for (const child of otherLate) parent.insertBefore(child, before);
      }
    }
  }

  removeHighlight() {
    this.cancelReorder();
    this.svg()?.classList.remove(HIGHLIGHTING);
    for (const group of this._lit) group.classList.remove(LIT);
    this._lit = new Set();
    this._highlighted = false;
  }

  prepareHighlighting(svg) {
    const rule = document.createElementNS("http://www.w3.org/2000/svg", "style");
    rule.textContent = DIM_RULE;
    svg.prepend(rule);
  }

  zoomTarget(element, svg) {
    const vb = svg.viewBox?.baseVal;
    const block = document.getElementById("graph");
    if (!vb || !vb.width || !vb.height || !block?.clientWidth || !block.clientHeight) return null;
    // The outline's box: text boxes vary with the scale the text is drawn at.
    const outline = [...element.children].find((c) => c.tagName === "polygon" || c.tagName === "path") ?? element;
    const box = outline.getBBox();
    if (!box.width || !box.height) return null;
    // The whole viewBox is fitted into the block, so along one axis the block shows more than
    // the viewBox: room and padding are measured on screen and converted at the fitted scale.
    const pxPerUnit = Math.min(block.clientWidth / vb.width, block.clientHeight / vb.height);
    const pad = ZOOM_PADDING_PX / pxPerUnit;
    const k = Math.min((block.clientWidth / pxPerUnit - 2 * pad) / box.width,
      (block.clientHeight / pxPerUnit - 2 * pad) / box.height);
    return {
      k,
      x: vb.x + vb.width / 2 - k * (box.x + box.width / 2),
      y: vb.y + vb.height / 2 - k * (box.y + box.height / 2),
    };
  }

  zoomToElement(element, svg) {
    const target = this.zoomTarget(element, svg);
    if (!target) return;
    const zoom = this.zoomParts();
    const group = svg.querySelector("g.graph");
    let from;
    let apply;
    if (zoom) {
      const t = d3.zoomTransform(zoom.selection.node());
      from = { k: t.k, x: t.x, y: t.y };
      apply = (s) => zoom.selection.call(zoom.behavior.transform, d3.zoomIdentity.translate(s.x, s.y).scale(s.k));
    } else {
      const m = group.transform.baseVal.consolidate()?.matrix;
      from = m ? { k: m.a, x: m.e, y: m.f } : { k: 1, x: 0, y: 0 };
      apply = (s) => group.setAttribute("transform", `translate(${s.x},${s.y}) scale(${s.k})`);
    }
    if (this._animation) cancelAnimationFrame(this._animation);
    const start = performance.now();
    const step = () => {
      const t = Math.min(1, (performance.now() - start) / ZOOM_ANIMATION_MS);
      const e = easeInOutCubic(t);
      apply({
        k: from.k + (target.k - from.k) * e,
        x: from.x + (target.x - from.x) * e,
        y: from.y + (target.y - from.y) * e,
      });
      this._animation = t < 1 ? requestAnimationFrame(step) : null;
    };
    this._animation = requestAnimationFrame(step);
  }

  // Clicks, double-clicks, hovering and presses for the whole drawing, each finding its group.
  setUpPointer(svg) {
    const groupOf = (target, selector) => {
      const group = target instanceof Element ? target.closest(selector) : null;
      return group && svg.contains(group) ? group : null;
    };
    // A pad lights its chain; anywhere else (but on a link, which handles its own click) the
    // highlight goes.
    svg.addEventListener("click", (event) => {
      const node = groupOf(event.target, "g.node");
      if (node) {
        event.stopPropagation();
        this.whenPrepared(() => this.highlight(node.getAttribute("data-name")));
      } else if (this._highlighted) {
        this.removeHighlight();
      }
    });
    svg.addEventListener("dblclick", (event) => {
      const cluster = groupOf(event.target, "g.cluster");
      if (!cluster) return;
      event.stopPropagation();
      this.zoomToElement(cluster, svg);
    });
    // Hover shadows. A dimmed element gets its grey back from the highlight's rule on leaving.
    const SHADOWS = [["g.node", "drop-shadow(0 0 5px rgba(66, 133, 244, 0.85))"],
      ["g.cluster", "drop-shadow(0 0 6px rgba(66, 133, 244, 0.6))"]];
    const hovered = (target) => {
      for (const [selector, shadow] of SHADOWS) {
        const group = groupOf(target, selector);
        if (group) return { group, shadow };
      }
      return null;
    };
    svg.addEventListener("mouseover", (event) => {
      const to = hovered(event.target);
      if (to && to.group !== hovered(event.relatedTarget)?.group) to.group.style.filter = to.shadow;
    });
    svg.addEventListener("mouseout", (event) => {
      const from = hovered(event.target);
      if (from && from.group !== hovered(event.relatedTarget)?.group) from.group.style.filter = "";
    });
    // Tooltips of links and long labels; the caps are read when a label is first hovered.
    this.tooltipManager.listen(svg, (target) => {
      if (!this._prepared && target instanceof Element && target.closest("text")) this.prepare();
    });
    this.setUpTextDragGuard(svg);
  }

  // A press on graph text is stopped on its way down, so the zoom's own listener on the SVG never
  // sees it and the text can be selected. A press goes through only when the text and every text
  // around it is a pipeline link.
  setUpTextDragGuard(svg) {
    svg.addEventListener("mousedown", (event) => {
      let guarded = false;
      for (let el = event.target; el && el !== svg; el = el.parentNode) {
        if (el.localName !== "text" && el.localName !== "tspan") continue;
        const text = el.textContent;
        if (!(text.startsWith("pipeline-dot=") && text.includes(".dot"))) guarded = true;
      }
      if (guarded) event.stopPropagation();
    }, { capture: true });
  }

  setUpKeyboard() {
    this._abortController?.abort();
    this._abortController = new AbortController();
    document.addEventListener("keyup", (event) => this.onKeyUp(event),
      { capture: true, signal: this._abortController.signal });
  }

  clearEscape() {
    clearTimeout(this._escapeTimer);
    this._escapeTimer = null;
    this._escapePending = false;
  }

  onKeyUp(event) {
    if (event.key !== "Escape" || !document.getElementById("overlay")) return;
    const consume = () => {
      event.stopImmediatePropagation();
      event.preventDefault();
    };
    if (this.tooltipManager.isShown()) {
      this.tooltipManager.dismissTooltip();
      consume();
      this.clearEscape();
    } else if (this._highlighted) {
      this.removeHighlight();
      consume();
      this.clearEscape();
    } else if (!this._escapePending) {
      consume();
      this._escapePending = true;
      this._escapeTimer = setTimeout(() => this.clearEscape(), ESCAPE_WINDOW_MS);
    } else {
      this.clearEscape(); // the second press goes on to the page, which closes the overlay
    }
  }

  setUpSaveSvg() {
    const button = document.getElementById("save-svg");
    if (!button) return;
    // Saved as shown, without the browser's tooltips: the titles go with the preparation.
    button.onclick = () => this.whenPrepared(() => {
      const svg = this.svg();
      if (!svg) return;
      const text = new XMLSerializer().serializeToString(svg);
      const url = URL.createObjectURL(new Blob([text], { type: "image/svg+xml;charset=utf-8" }));
      const link = document.createElement("a");
      link.href = url;
      link.download = `${document.getElementById("title")?.textContent.trim() || "pipeline"}.svg`;
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 0);
    });
  }

  capsHtml(capsText) {
    let caps;
    try {
      caps = MrwCaps.fromString(capsText);
    } catch {
      return `<div class="caps-tooltip">${escapeHtml(capsText)}</div>`;
    }
    if (caps.isAny || caps.isEmpty) {
      return `<div class="caps-tooltip"><b>${escapeHtml(capsText)}</b></div>`;
    }
    const parts = [];
    let i = 0;
    for (const structure of caps) {
      if (i > 0) parts.push('<div class="caps-tooltip-sep"></div>');
      const features = caps.getFeatures(i);
      const featureText = features.length ? `(${features.join(",")})` : "";
      parts.push(`<div><b>${escapeHtml(structure.name + featureText)}</b></div>`);
      const keys = structure.keys();
      const keyWidth = Math.max(0, ...keys.map((k) => k.length)) + 2;
      for (const key of keys) {
        parts.push(`<div class="caps-tooltip-field" style="--key-w: ${keyWidth}ch">`
          + `<span class="caps-tooltip-key">${escapeHtml(key)}:</span>`
          + `${escapeHtml(valueToStringBare(structure.getTyped(key)))}</div>`);
      }
      i++;
    }
    return `<div class="caps-tooltip">${parts.join("")}</div>`;
  }

  // A label "name=value" whose whole value reads as caps gets the caps layout. A value the parser
  // reads only the start of ("Integrated Camera: ...", a path with blanks) keeps its full text.
  capsHtmlForLabel(text) {
    const eq = text.indexOf("=");
    if (eq < 0) return null;
    try {
      if (!MrwCaps.fromString(text.slice(eq + 1)).readWhole) return null;
    } catch {
      return null;
    }
    return this.capsHtml(text.slice(eq + 1));
  }

  setUpCapsTooltips(svg) {
    const tips = this.tooltipManager;
    for (const edge of svg.querySelectorAll("g.edge")) {
      const title = ownTitle(edge);
      const caps = title && this._capsMap.get(title.textContent.trim());
      if (caps === undefined || caps === null) continue;
      let html = null; // laid out on first show: a big graph has hundreds of links
      // The help cursor comes from the page's rule for [data-has-tooltip], which attachTo sets.
      for (const el of edge.querySelectorAll("text, tspan")) {
        tips.attachTo(el, (event) => tips.showHtmlTooltip(el, html ??= this.capsHtml(caps), event));
      }
    }
  }

  // Label work the first frame draws: links to other pipelines, shortened labels, and every
  // line fitted into its box. The caps tooltips of links follow with the preparation.
  processSvgContent(svg) {
    this.pipelineNavigationManager.setupPipelineDotNavigation(svg);
    this.textEllipsizerManager.ellipsizeLongText(svg);
    fitGraphText(svg);
  }

  destroy() {
    this._destroyed = true;
    this.cancelIdle();
    this.cancelReorder();
    this._abortController?.abort();
    this.clearEscape();
    if (this._animation) cancelAnimationFrame(this._animation);
    this.tooltipManager?.destroy();
  }
}

window.SvgOverlayManager = SvgOverlayManager;
