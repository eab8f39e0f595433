// PipelineViewer: renders one pipeline dump with d3-graphviz and reads the SVG back into its
// elements (clusters), pads (nodes) and links (edges) for the info and detail panels.
// Every value taken from the graph goes into the panels escaped.

const ZOOM_MARGIN_PX = 40;
const ZOOM_DURATION_MS = 750;

const { escapeHtml } = globalThis; // from the script bundle

function titleOf(group) {
  const title = [...group.children].find((c) => c.tagName === "title");
  return title ? title.textContent : null;
}

function textsOf(group, direct) {
  const texts = direct ? [...group.children].filter((c) => c.tagName === "text")
    : [...group.querySelectorAll("text")];
  return texts.map((t) => t.textContent);
}

// Graphviz draws every cluster and node as a sibling in the graph group, so nesting is read from
// the layout: a cluster's box holds the boxes of everything drawn inside it.
function contains(outer, inner) {
  return inner.x >= outer.x && inner.y >= outer.y
    && inner.x + inner.width <= outer.x + outer.width
    && inner.y + inner.height <= outer.y + outer.height;
}

// The outline, not the group: label text drawn in the page's font may overrun it.
function boxOf(el) {
  const shape = [...el.children].find((c) => ["polygon", "path", "ellipse"].includes(c.tagName))
    ?? el.querySelector("polygon, path, ellipse") ?? el;
  try {
    return shape.getBBox();
  } catch {
    return { x: 0, y: 0, width: 0, height: 0 };
  }
}

function section(title, body) {
  return `<div class="detail-section"><h4>${title}</h4>${body}</div>`;
}

function table(rows) {
  const cells = rows.map(([k, v]) => `<tr><td>${escapeHtml(k)}</td><td>${escapeHtml(v)}</td></tr>`);
  return `<table class="detail-table">${cells.join("")}</table>`;
}

function capsBlock(label) {
  return `<div class="caps-text">${escapeHtml(label.trim())}</div>`;
}

export class PipelineViewer {
  constructor({ containerEl, detailEl, infoEl }) {
    this.containerEl = containerEl;
    this.detailEl = detailEl ?? null;
    this.infoEl = infoEl ?? null;
    this.dotContent = null;
    this.gv = null;
    this.selectedElement = null;
    this.clusterDataMap = new Map();
    this.nodeDataMap = new Map();
    this.edgeDataMap = new Map();
    this._pending = null;
  }

  // Resolves when the graph is drawn and readable; rejects with Graphviz's message when the text
  // cannot be laid out, after showing that message in place of the graph.
  render(dotContent) {
    this.dotContent = dotContent;
    this.selectedElement = null;
    this.renderDetailEmpty();
    if (!this.gv) {
      this.gv = d3.select(this.containerEl)
        .graphviz({ useWorker: false, zoom: true, fit: true })
        .onerror((message) => this.onRenderError(message))
        .on("end", () => this.onRenderEnd());
    }
    this._pending?.resolve(); // superseded: only the newest render reports
    const done = new Promise((resolve, reject) => { this._pending = { resolve, reject }; });
    this.gv.renderDot(dotContent);
    return done;
  }

  onRenderError(message) {
    // The previous graph would otherwise stay on screen under the new file's name.
    this.clusterDataMap.clear();
    this.nodeDataMap.clear();
    this.edgeDataMap.clear();
    if (this.infoEl) this.infoEl.replaceChildren();
    const svg = this.containerEl.querySelector("svg");
    if (svg) svg.style.display = "none";
    let box = this.containerEl.querySelector(".render-error");
    if (!box) {
      box = document.createElement("div");
      box.className = "render-error error-msg";
      this.containerEl.prepend(box);
    }
    box.textContent = `This graph cannot be rendered: ${message}`;
    const pending = this._pending;
    this._pending = null;
    pending?.reject(new Error(message));
  }

  onRenderEnd() {
    const svg = this.containerEl.querySelector("svg");
    const pending = this._pending;
    this._pending = null;
    if (!svg) {
      pending?.resolve();
      return;
    }
    this.containerEl.querySelector(".render-error")?.remove();
    svg.style.display = "";
    svg.setAttribute("width", "100%");
    svg.setAttribute("height", "100%");
    fitGraphText(svg);
    this.buildMaps(svg);
    this.renderInfo();
    this.installClickHandlers(svg);
    pending?.resolve();
  }

  buildMaps(svg) {
    this.clusterDataMap = new Map();
    this.nodeDataMap = new Map();
    this.edgeDataMap = new Map();
    for (const el of svg.querySelectorAll("g.cluster")) {
      const id = titleOf(el);
      if (id === null) continue;
      const lines = textsOf(el, true);
      this.clusterDataMap.set(id, {
        id, type: lines[0] ?? "", name: lines[1] ?? "", state: lines[2] ?? "",
        params: lines.slice(3).join("\n"), element: el, box: boxOf(el), parent: null,
      });
    }
    for (const el of svg.querySelectorAll("g.node")) {
      const id = titleOf(el);
      if (id === null) continue;
      this.nodeDataMap.set(id, { id, label: textsOf(el, false).join(" "), element: el, box: boxOf(el) });
    }
    for (const el of svg.querySelectorAll("g.edge")) {
      const id = titleOf(el);
      if (id === null) continue;
      const arrow = id.indexOf("->");
      this.edgeDataMap.set(id, {
        id,
        src: arrow < 0 ? id.trim() : id.slice(0, arrow).trim(),
        sink: arrow < 0 ? "" : id.slice(arrow + 2).trim(),
        label: textsOf(el, false).join("\n"),
        element: el,
      });
    }
    // Each cluster's parent is the smallest other cluster whose box holds it.
    const clusters = [...this.clusterDataMap.values()];
    const area = (b) => b.width * b.height;
    for (const c of clusters) {
      for (const other of clusters) {
        if (other === c || !contains(other.box, c.box) || area(other.box) <= area(c.box)) continue;
        if (!c.parent || area(other.box) < area(this.clusterDataMap.get(c.parent).box)) c.parent = other.id;
      }
    }
  }

  prefixOf(clusterId) {
    return `${clusterId.replace(/^cluster_/, "")}_`;
  }

  padsOf(cluster) {
    const prefix = this.prefixOf(cluster.id);
    return [...this.nodeDataMap.values()].filter((n) => n.id.startsWith(prefix));
  }

  // Pads of the element itself and every pad drawn inside its box (those of nested elements).
  relatedEdges(cluster) {
    const prefix = this.prefixOf(cluster.id);
    const pads = new Set([...this.nodeDataMap.values()]
      .filter((n) => n.id.startsWith(prefix) || contains(cluster.box, n.box)).map((n) => n.id));
    return [...this.edgeDataMap.values()].filter((e) => pads.has(e.src) || pads.has(e.sink));
  }

  edgesOfNode(nodeId) {
    return [...this.edgeDataMap.values()].filter((e) => e.src === nodeId || e.sink === nodeId);
  }

  installClickHandlers(svg) {
    const on = (map) => {
      for (const record of map.values()) {
        record.element.addEventListener("click", (event) => {
          event.stopPropagation();
          this.select(record.id);
        });
      }
    };
    on(this.clusterDataMap);
    on(this.nodeDataMap);
    on(this.edgeDataMap);
    svg.addEventListener("click", () => this.deselect());
  }

  clearHighlights() {
    for (const el of this.containerEl.querySelectorAll(".cluster.selected, .node.selected, .edge.selected")) {
      el.classList.remove("selected");
    }
  }

  select(id) {
    this.clearHighlights();
    this.selectedElement = id;
    const cluster = this.clusterDataMap.get(id);
    const node = this.nodeDataMap.get(id);
    const edge = this.edgeDataMap.get(id);
    if (cluster) {
      cluster.element.classList.add("selected");
      for (const e of this.relatedEdges(cluster)) e.element.classList.add("selected");
      this.renderClusterDetail(cluster);
    } else if (node) {
      node.element.classList.add("selected");
      for (const e of this.edgesOfNode(id)) e.element.classList.add("selected");
      this.renderNodeDetail(node);
    } else if (edge) {
      edge.element.classList.add("selected");
      this.renderEdgeDetail(edge);
    }
  }

  deselect() {
    this.selectedElement = null;
    this.clearHighlights();
    this.renderDetailEmpty();
  }

  setDetail(html) {
    if (this.detailEl) this.detailEl.innerHTML = html;
  }

  renderDetailEmpty() {
    this.setDetail('<div class="detail-empty">Click an element, pad, or edge to view details</div>');
  }

  renderClusterDetail(c) {
    const prefix = this.prefixOf(c.id);
    let html = `<h3 class="detail-title">${escapeHtml(c.name || c.id)}</h3>`
      + `<div class="detail-type">${escapeHtml(c.type)}</div>`;
    let props = table([["Type", c.type], ["Name", c.name], ["State", c.state || "unknown"]]);
    if (c.params) props += `<h4>Parameters</h4><div class="caps-text">${escapeHtml(c.params)}</div>`;
    html += section("Properties", props);

    const pads = this.padsOf(c);
    if (pads.length) {
      html += section(`Pads (${pads.length})`, table(pads.map((p) => [p.id.replace(prefix, ""), p.label])));
    }
    const padIds = new Set(pads.map((p) => p.id));
    const links = [...this.edgeDataMap.values()].filter((e) => padIds.has(e.src) || padIds.has(e.sink));
    if (links.length) {
      html += section(`Connections (${links.length})`, links.map((e) =>
        `<div class="connection"><span class="dim">${escapeHtml(e.src)}</span> \u2192 `
        + `<span class="dim">${escapeHtml(e.sink)}</span>${e.label.trim() ? capsBlock(e.label) : ""}</div>`).join(""));
    }
    const children = [...this.clusterDataMap.values()].filter((x) => x.parent === c.id);
    if (children.length) {
      html += section(`Children (${children.length})`,
        table(children.map((x) => [x.name || x.id, x.type]))
        + '<button class="drilldown-btn" id="drilldown-btn">Zoom into element</button>');
    }
    this.setDetail(`<div class="detail-content">${html}</div>`);
    this.detailEl?.querySelector("#drilldown-btn")?.addEventListener("click", () => this.zoomToCluster(c.id));
  }

  renderNodeDetail(n) {
    let html = `<h3 class="detail-title">${escapeHtml(n.id)}</h3><div class="detail-type">Pad</div>`
      + section("Properties", table([["ID", n.id], ["Label", n.label]]));
    const links = this.edgesOfNode(n.id);
    if (links.length) {
      html += section("Connections", links.map((e) => {
        const other = e.src === n.id ? e.sink : e.src;
        const caps = e.label.trim() ? `<h4>Caps</h4>${capsBlock(e.label)}` : "";
        return `<div class="connection">\u2192 <span class="dim">${escapeHtml(other)}</span>${caps}</div>`;
      }).join(""));
    }
    this.setDetail(`<div class="detail-content">${html}</div>`);
  }

  renderEdgeDetail(e) {
    let html = '<h3 class="detail-title">Edge</h3>'
      + `<div class="detail-type">${escapeHtml(e.src)} \u2192 ${escapeHtml(e.sink)}</div>`
      + section("Properties", table([["Source Pad", e.src], ["Sink Pad", e.sink]]));
    if (e.label.trim()) html += section("Caps", capsBlock(e.label));
    this.setDetail(`<div class="detail-content">${html}</div>`);
  }

  renderInfo() {
    if (!this.infoEl) return;
    const item = (label, value) =>
      `<div class="info-item"><span class="info-label">${escapeHtml(label)}</span> ${escapeHtml(value)}</div>`;
    let html = '<div class="info-section"><h3>Pipeline</h3>'
      + item("Elements:", this.clusterDataMap.size) + item("Pads:", this.nodeDataMap.size)
      + item("Edges:", this.edgeDataMap.size) + "</div>";
    const top = [...this.clusterDataMap.values()].filter((c) => c.parent === null);
    if (top.length) {
      html += '<div class="info-section"><h3>Top-Level Elements</h3>'
        + top.map((c) => item(`${c.type}:`, c.name)).join("") + "</div>";
    }
    this.infoEl.innerHTML = html;
  }

  // Centres the cluster with a margin of 40 screen pixels; the zoom acts in viewBox units.
  zoomToCluster(id) {
    const cluster = this.clusterDataMap.get(id);
    const svg = this.containerEl.querySelector("svg");
    const vb = svg?.viewBox?.baseVal;
    if (!cluster || !vb || !vb.width || !vb.height) return;
    const box = boxOf(cluster.element);
    const rect = svg.getBoundingClientRect();
    if (!box.width || !box.height || !rect.width || !rect.height) return;
    // The viewBox is fitted into the container whole ("meet"): along one axis the container
    // shows more than the viewBox, so the room is measured on screen, centred on the viewBox.
    const perUnit = Math.min(rect.width / vb.width, rect.height / vb.height);
    const pad = ZOOM_MARGIN_PX / perUnit;
    const k = Math.min((rect.width / perUnit - 2 * pad) / box.width,
      (rect.height / perUnit - 2 * pad) / box.height);
    const x = vb.x + vb.width / 2 - k * (box.x + box.width / 2);
    const y = vb.y + vb.height / 2 - k * (box.y + box.height / 2);
    const zoom = this.gv?.zoomBehavior();
    const selection = this.gv?.zoomSelection();
    if (zoom && selection) {
      selection.transition().duration(ZOOM_DURATION_MS)
        .call(zoom.transform, d3.zoomIdentity.translate(x, y).scale(k));
    } else {
      d3.select(svg.querySelector("g.graph")).transition().duration(ZOOM_DURATION_MS)
        .attr("transform", `translate(${x},${y}) scale(${k})`);
    }
  }
}

// The graph theme switch of both pages: body class "svg-light-theme" when localStorage
// "svg-theme" is "light", flipped and stored by the button.
export function setUpThemeSwitch(button) {
  const show = () => {
    const light = document.body.classList.contains("svg-light-theme");
    button.textContent = light ? "\u{1F319} Dark SVGs" : "\u2600 Light SVGs";
  };
  document.body.classList.toggle("svg-light-theme", localStorage.getItem("svg-theme") === "light");
  show();
  button.addEventListener("click", () => {
    const light = document.body.classList.toggle("svg-light-theme");
    localStorage.setItem("svg-theme", light ? "light" : "dark");
    show();
  });
}
