// TooltipManager: the overlay's own tooltip. It follows the pointer while shown; made
// interactive, it stays put beside its label with its text selected for copying until a click
// elsewhere or Escape.
//
// Labels with a tooltip are only registered: one set of listeners on the drawing serves them all
// (a big graph has thousands of labels), and the label under the pointer is looked up when the
// pointer moves.
const TOOLTIP_GAP_PX = 8;
const PAGE_MARGIN_PX = 10;

class TooltipManager {
  constructor() {
    this.tooltipEl = document.createElement("div");
    this.tooltipEl.className = "custom-tooltip";
    document.body.appendChild(this.tooltipEl);
    this.tooltipText = "";
    this.isTooltipInteractive = false;
    this.currentTooltipElement = null;
    this._owners = new WeakMap(); // label -> { show(event), interactOn }
    this._hovered = null; // the label under the pointer
    this._dismissed = null; // closed by Escape while the pointer was on it: shown again once left
    this._abortController = new AbortController();
    document.addEventListener("click", (event) => this.onDocumentClick(event),
      { signal: this._abortController.signal });
  }

  onDocumentClick(event) {
    const target = event.target instanceof Element ? event.target : null;
    const onTooltipOwner = target?.closest("[data-has-tooltip]");
    if (this.isTooltipInteractive) {
      if (target && (this.tooltipEl.contains(target) || onTooltipOwner
        || this.currentTooltipElement?.contains(target))) return;
      this.hideTooltip();
    } else if (!onTooltipOwner) {
      this.hideTooltip();
    }
  }

  // Graph text is set as text; only markup built (and escaped) by the caller goes in as HTML.
  showTooltip(element, text, event) {
    if (element === this._dismissed) return;
    this.tooltipEl.textContent = text;
    this.show(element, text, event);
  }

  showHtmlTooltip(element, html, event) {
    if (element === this._dismissed) return;
    this.tooltipEl.innerHTML = html;
    this.show(element, html, event);
  }

  show(element, content, event) {
    this.tooltipText = content;
    this.currentTooltipElement = element;
    this.isTooltipInteractive = false;
    this.tooltipEl.classList.remove("interactive");
    this.tooltipEl.style.left = `${event.pageX + 10}px`;
    this.tooltipEl.style.top = `${event.pageY - 30}px`;
    this.tooltipEl.classList.add("show");
  }

  // Hovering the element shows its tooltip (show(event) draws it) and moving follows the pointer;
  // leaving hides it unless it was made interactive, by a double-click or the given event.
  // The element needs a root that listen() was called on.
  attachTo(element, show, interactOn = "dblclick") {
    element.setAttribute("data-has-tooltip", "true");
    this._owners.set(element, { show, interactOn });
  }

  // The labels' listeners, on their common root. beforeLookup(target) runs before the label under
  // the pointer is looked up, so labels can be registered on first use.
  listen(root, beforeLookup = () => {}) {
    const ownerOf = (node) => {
      for (let el = node; el && el !== root.parentNode; el = el.parentNode) {
        if (this._owners.has(el)) return el;
      }
      return null;
    };
    const options = { signal: this._abortController.signal };
    root.addEventListener("mouseover", (event) => {
      beforeLookup(event.target);
      const owner = ownerOf(event.target);
      if (!owner || owner === ownerOf(event.relatedTarget)) return;
      this._hovered = owner;
      this._owners.get(owner).show(event);
    }, options);
    root.addEventListener("mousemove", (event) => {
      if (this.isTooltipInteractive) return;
      beforeLookup(event.target);
      const owner = ownerOf(event.target);
      if (owner) this._owners.get(owner).show(event);
    }, options);
    root.addEventListener("mouseout", (event) => {
      const owner = ownerOf(event.target);
      if (!owner || owner === ownerOf(event.relatedTarget)) return;
      if (owner === this._hovered) this._hovered = null;
      if (owner === this._dismissed) this._dismissed = null;
      if (!this.isTooltipInteractive && owner === this.currentTooltipElement) this.hideTooltip();
    }, options);
    // On the way down: an element's own double-click (zooming to it) does not see these.
    const interact = (event) => {
      const owner = ownerOf(event.target);
      if (!owner || this._owners.get(owner).interactOn !== event.type) return;
      const shown = this.isShown();
      if (event.type === "contextmenu") {
        if (!shown) return; // the browser's menu as usual
        event.preventDefault();
      }
      event.stopPropagation();
      if (shown) this.makeTooltipInteractive();
    };
    root.addEventListener("dblclick", interact, { ...options, capture: true });
    root.addEventListener("contextmenu", interact, { ...options, capture: true });
  }

  isShown() {
    return this.tooltipEl.classList.contains("show");
  }

  // Pinned beside its label, never over it: above when there is room, else below, else to the
  // side with the most room.
  makeTooltipInteractive() {
    if (this.isTooltipInteractive || !this.currentTooltipElement) return;
    this.isTooltipInteractive = true;
    this.tooltipEl.classList.add("interactive");
    const rect = this.currentTooltipElement.getBoundingClientRect();
    const width = this.tooltipEl.offsetWidth;
    const height = this.tooltipEl.offsetHeight;
    let left = Math.max(PAGE_MARGIN_PX, Math.min(rect.left + 20, window.innerWidth - 420));
    let top;
    if (rect.top - TOOLTIP_GAP_PX - height >= PAGE_MARGIN_PX) {
      top = rect.top - TOOLTIP_GAP_PX - height;
    } else if (rect.bottom + TOOLTIP_GAP_PX + height <= window.innerHeight - PAGE_MARGIN_PX) {
      top = rect.bottom + TOOLTIP_GAP_PX;
    } else {
      top = PAGE_MARGIN_PX;
      const roomRight = window.innerWidth - rect.right;
      left = roomRight >= rect.left ? rect.right + TOOLTIP_GAP_PX : Math.max(0, rect.left - TOOLTIP_GAP_PX - width);
    }
    this.tooltipEl.style.left = `${left + window.scrollX}px`;
    this.tooltipEl.style.top = `${top + window.scrollY}px`;
    setTimeout(() => {
      if (!this.isTooltipInteractive) return;
      const range = document.createRange();
      range.selectNodeContents(this.tooltipEl);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }, 10);
  }

  hideTooltip() {
    this.tooltipEl.classList.remove("show", "interactive");
    this.isTooltipInteractive = false;
    this.currentTooltipElement = null;
  }

  // Escape: closed, and kept closed while the pointer stays on the label it belongs to.
  dismissTooltip() {
    this._dismissed = this._hovered === this.currentTooltipElement ? this._hovered : null;
    this.hideTooltip();
  }

  isInteractive() {
    return this.isTooltipInteractive;
  }

  // A closed overlay leaves no tooltip block or listener behind.
  destroy() {
    this._abortController.abort();
    this.tooltipEl.remove();
  }
}

window.TooltipManager = TooltipManager;
