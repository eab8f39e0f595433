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

// Horizontal extent of a Graphviz shape from its coordinates: polygon and polyline points, an
// ellipse's centre and radius, a rectangle, or a path (Graphviz writes paths with absolute
// coordinates only, x and y alternating; the control points of its rounded corners lie on the
// outline, so they bound it).
function extentOf(shape) {
  const attr = (name) => parseFloat(shape.getAttribute(name));
  switch (shape.localName) {
    case "ellipse": return { left: attr("cx") - attr("rx"), right: attr("cx") + attr("rx") };
    case "rect": return { left: attr("x"), right: attr("x") + attr("width") };
    default: {
      const numbers = (shape.getAttribute(shape.localName === "path" ? "d" : "points") ?? "").match(NUMBER) ?? [];
      let left = Infinity;
      let right = -Infinity;
      for (let i = 0; i < numbers.length; i += 2) {
        const x = Number(numbers[i]);
        if (x < left) left = x;
        if (x > right) right = x;
      }
      return { left, right };
    }
  }
}

const SHAPE_NAMES = new Set(["polygon", "ellipse", "path", "polyline", "rect"]);

// The outline a text is drawn in: its node's or cluster's own shape (the first one, drawn before
// the text); for link labels and the graph's own label the graph's background.
function firstShape(group, directOnly) {
  if (directOnly) {
    for (let c = group.firstElementChild; c; c = c.nextElementSibling) if (SHAPE_NAMES.has(c.localName)) return c;
    return null;
  }
  return group.querySelector("polygon, ellipse, path, polyline, rect");
}

function outlineOf(text, svg, cache) {
  const owner = text.closest("g.node, g.cluster, g.graph");
  if (!owner || !svg.contains(owner)) return null;
  if (!cache.has(owner)) {
    const shape = firstShape(owner, owner.classList.contains("graph"));
    const extent = shape ? extentOf(shape) : null;
    cache.set(owner, extent && extent.right - extent.left > 2 * INSET
      ? { left: extent.left + INSET, right: extent.right - INSET } : null);
  }
  return cache.get(owner);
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
  const cache = new Map();
  const measure = measurer();
  let squeezed = 0;
  for (const text of svg.querySelectorAll("text")) {
    const outline = outlineOf(text, svg, cache);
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
