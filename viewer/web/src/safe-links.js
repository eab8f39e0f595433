// Graph text comes from files on disk: a dump may carry URL/href attributes, which Graphviz turns
// into SVG links. Every renderer made with selection.graphviz() drops, after each render, link
// targets that are neither http(s) nor relative, so a "javascript:" link never runs in the page.

const SCHEME = /^([a-zA-Z][a-zA-Z0-9+.-]*):/;

// Browsers ignore tabs and line breaks anywhere in a URL and C0 controls or blanks around it.
function normalisedUrl(value) {
  return value.replace(/[\t\n\r]/g, "").replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "");
}

export function isSafeLink(value) {
  const scheme = SCHEME.exec(normalisedUrl(value));
  if (!scheme) return true; // relative: path, query or fragment
  const name = scheme[1].toLowerCase();
  return name === "http" || name === "https";
}

export function dropUnsafeLinks(root) {
  if (!root) return;
  for (const el of root.querySelectorAll("*")) {
    for (const attr of [...el.attributes]) {
      if (attr.localName !== "href" && !attr.name.endsWith(":href")) continue;
      if (!isSafeLink(attr.value)) el.removeAttributeNode(attr);
    }
  }
}

export function installSafeLinks(selection) {
  const graphviz = selection.prototype.graphviz;
  selection.prototype.graphviz = function (...args) {
    const renderer = graphviz.apply(this, args);
    const node = this.node();
    renderer.on("end.mrw-safe-links", () => dropUnsafeLinks(node));
    return renderer;
  };
}
