// Graphviz lays a graph out with its own estimate of every text's width (for most font names the
// widths of a narrow serif face), while the page draws the text with whatever font the browser
// picks. Drawn wider than estimated, labels run past their boxes and off the drawing's edge.
// fitGraphText draws each text line no wider than the room its shape leaves it, in any font:
// a line that is too wide is squeezed to that room (textLength); a line that fits is left alone.
//
// Nothing here asks the drawing for its layout: widths come from a canvas in the same font and
// outlines from the shapes' own coordinates, so the page lays the drawing out once, in its
// next frame, with the texts already fitted.

// Room kept free between a text and its outline, in the graph's units.
const INSET = 2;
// No glyph of a text font is much wider than its size: a line this many times its size per
// character cannot overflow, so it is not measured.
const WIDEST_GLYPH_EM = 1.3;

const NUMBER = /[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g;

// Extent of a Graphviz shape from its coordinates: polygon and polyline points, an ellipse's
// centre and radii, a rectangle, or a path (Graphviz writes paths with absolute coordinates only,
// x and y alternating; the control points of its rounded corners lie on the outline, so they
// bound it).
function extentOf(shape) {
  const attr = (name) => parseFloat(shape.getAttribute(name));
  switch (shape.localName) {
    case "ellipse":
      return { left: attr("cx") - attr("rx"), right: attr("cx") + attr("rx"), top: attr("cy") - attr("ry"), bottom: attr("cy") + attr("ry") };
    case "rect":
      return { left: attr("x"), right: attr("x") + attr("width"), top: attr("y"), bottom: attr("y") + attr("height") };
    default: {
      const numbers = (shape.getAttribute(shape.localName === "path" ? "d" : "points") ?? "").match(NUMBER) ?? [];
      const extent = { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity };
      for (let i = 0; i + 1 < numbers.length; i += 2) {
        const x = Number(numbers[i]);
        const y = Number(numbers[i + 1]);
        if (x < extent.left) extent.left = x;
        if (x > extent.right) extent.right = x;
        if (y < extent.top) extent.top = y;
        if (y > extent.bottom) extent.bottom = y;
      }
      return extent;
    }
  }
}

const SHAPE_NAMES = new Set(["polygon", "ellipse", "path", "polyline", "rect"]);

// The shape a group's texts are drawn in: a node's or cluster's first shape, drawn before its
// texts; the graph's background, the graph's own child (its clusters' shapes lie deeper).
function firstShape(group, directOnly) {
  if (directOnly) {
    for (let c = group.firstElementChild; c; c = c.nextElementSibling) if (SHAPE_NAMES.has(c.localName)) return c;
    return null;
  }
  return group.querySelector("polygon, ellipse, path, polyline, rect");
}

// A shape's extent less the room kept free inside it, or null if that leaves none.
const inset = (extent) => (extent.right - extent.left > 2 * INSET
  ? { left: extent.left + INSET, right: extent.right - INSET } : null);

// A link's label has no shape of its own: Graphviz left it a gap between the elements and pads
// beside it, sized by its own estimate of the text. Its outline is the drawing's background,
// narrowed to the gap that the outlines level with each line leave around the line's anchor;
// an outline the anchor lies in (the bin around a link inside it) bounds it from both sides.
// The outlines are filed in columns of the drawing, so a line looks only at those near it.
class LinkGaps {
  constructor(svg, extentOfGroup) {
    const outlines = [];
    let start = Infinity;
    let end = -Infinity;
    for (const group of svg.querySelectorAll("g.node, g.cluster")) {
      const extent = extentOfGroup(group);
      if (!extent || !(extent.left <= extent.right && extent.top <= extent.bottom)) continue;
      outlines.push(extent);
      start = Math.min(start, extent.left);
      end = Math.max(end, extent.right);
    }
    this.start = outlines.length ? start : 0;
    const span = end - start;
    this.columns = Array.from({ length: Math.max(1, Math.min(outlines.length, 4096)) }, () => []);
    this.columnWidth = span > 0 ? span / this.columns.length : 1;
    for (const o of outlines) {
      for (let c = this.column(o.left), last = this.column(o.right); c <= last; c++) this.columns[c].push(o);
    }
  }

  column(x) {
    return Math.min(Math.max(Math.floor((x - this.start) / this.columnWidth), 0), this.columns.length - 1);
  }

  outlineOf(text, background) {
    const x = parseFloat(text.getAttribute("x"));
    const y = parseFloat(text.getAttribute("y"));
    if (!Number.isFinite(x) || !Number.isFinite(y)) return background;
    // The line's band: the baseline, most of an em above it and a little below.
    const size = parseFloat(text.getAttribute("font-size")) || 14;
    const top = y - 0.8 * size;
    const bottom = y + 0.2 * size;
    let { left, right } = background;
    let nearestLeft = -Infinity;
    let nearestRight = Infinity;
    const visit = (column) => {
      for (const o of column) {
        if (o.bottom <= top || o.top >= bottom) continue;
        if (o.right <= x) nearestLeft = Math.max(nearestLeft, o.right);
        else if (o.left >= x) nearestRight = Math.min(nearestRight, o.left);
        else if (o.right - o.left > 2 * INSET) {
          left = Math.max(left, o.left + INSET);
          right = Math.min(right, o.right - INSET);
        }
      }
    };
    // An outline filed in a column reaches into it, so the first column that holds a neighbour
    // holds the nearest one.
    const here = this.column(x);
    visit(this.columns[here]);
    for (let c = here - 1; c >= 0 && nearestLeft === -Infinity; c--) visit(this.columns[c]);
    for (let c = here + 1; c < this.columns.length && nearestRight === Infinity; c++) visit(this.columns[c]);
    left = Math.max(left, Math.min(nearestLeft + INSET, x));
    right = Math.min(right, Math.max(nearestRight - INSET, x));
    return right > left ? { left, right } : null;
  }
}

// The outline of every text of one drawing, each shape's extent read once.
class Outlines {
  constructor(svg) {
    this.svg = svg;
    this.extents = new Map(); // node, cluster or graph group -> its shape's extent, or null
    this.links = null;
  }

  extentOf(group) {
    let extent = this.extents.get(group);
    if (extent === undefined) {
      const shape = firstShape(group, group.classList.contains("graph"));
      extent = shape ? extentOf(shape) : null;
      this.extents.set(group, extent);
    }
    return extent;
  }

  ownOutline(group) {
    const extent = this.extentOf(group);
    return extent && inset(extent);
  }

  of(text) {
    const owner = text.closest("g.node, g.cluster, g.edge, g.graph");
    if (!owner || !this.svg.contains(owner)) return null;
    if (!owner.classList.contains("edge")) return this.ownOutline(owner);
    const graph = owner.closest("g.graph");
    const background = graph && this.svg.contains(graph) ? this.ownOutline(graph) : null;
    if (!background) return null;
    this.links ??= new LinkGaps(this.svg, (group) => this.extentOf(group));
    return this.links.outlineOf(text, background);
  }
}

function roomFor(text, outline) {
  const x = parseFloat(text.getAttribute("x"));
  if (!Number.isFinite(x)) return outline.right - outline.left;
  switch (text.getAttribute("text-anchor")) {
    case "start": return outline.right - x;
    case "end": return x - outline.left;
    default: return 2 * Math.min(x - outline.left, outline.right - x);
  }
}

let canvas = null;

// Latin text is measured as the sum of its characters' advances, each measured once per font:
// quick, and never narrower than the drawn line, which kerning only tightens. Other scripts are
// measured line by line, as shaping joins their characters.
const SIMPLE_TEXT = /^[\u0020-\u024f]*$/;

// A canvas font for each way the texts are styled (computed styles need no layout).
function measurer() {
  canvas ??= document.createElement("canvas");
  const context = canvas.getContext("2d");
  const fonts = new Map(); // style key -> { font, advances }
  let current = null;
  const use = (font) => {
    if (current !== font) context.font = current = font;
  };
  return (text) => {
    const key = `${text.getAttribute("font-family")}|${text.getAttribute("font-size")}|`
      + `${text.getAttribute("font-weight")}|${text.getAttribute("font-style")}|${text.getAttribute("class")}`;
    let style = fonts.get(key);
    if (style === undefined) {
      const s = getComputedStyle(text);
      style = { font: `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`, advances: new Map() };
      fonts.set(key, style);
    }
    const line = text.textContent;
    if (!SIMPLE_TEXT.test(line)) {
      use(style.font);
      return context.measureText(line).width;
    }
    let width = 0;
    for (let i = 0; i < line.length; i++) {
      const c = line[i];
      let advance = style.advances.get(c);
      if (advance === undefined) {
        use(style.font);
        advance = context.measureText(c).width;
        style.advances.set(c, advance);
      }
      width += advance;
    }
    return width;
  };
}

export function fitGraphText(svg) {
  if (!svg) return 0;
  const outlines = new Outlines(svg);
  const measure = measurer();
  let squeezed = 0;
  for (const text of svg.querySelectorAll("text")) {
    const outline = outlines.of(text);
    if (!outline) continue;
    const room = roomFor(text, outline);
    const size = parseFloat(text.getAttribute("font-size")) || 14;
    const fits = text.textContent.length * size * WIDEST_GLYPH_EM <= room || measure(text) <= room;
    if (fits) {
      if (text.hasAttribute("textLength")) {
        text.removeAttribute("textLength");
        text.removeAttribute("lengthAdjust");
      }
      continue;
    }
    text.setAttribute("textLength", Math.max(room, 1).toFixed(2));
    text.setAttribute("lengthAdjust", "spacingAndGlyphs");
    squeezed++;
  }
  return squeezed;
}
