// TooltipManager: the overlay's own tooltip. It follows the pointer while shown; made
// interactive, it stays put with its text selected for copying until a click elsewhere.
class TooltipManager {
  constructor() {
    this.tooltipEl = document.createElement("div");
    this.tooltipEl.className = "custom-tooltip";
    document.body.appendChild(this.tooltipEl);
    this.tooltipText = "";
    this.isTooltipInteractive = false;
    this.currentTooltipElement = null;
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
    this.tooltipEl.textContent = text;
    this.show(element, text, event);
  }

  showHtmlTooltip(element, html, event) {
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
  attachTo(element, show, interactOn = "dblclick") {
    element.setAttribute("data-has-tooltip", "true");
    element.addEventListener("mouseenter", show);
    element.addEventListener("mousemove", (event) => {
      if (!this.isTooltipInteractive) show(event);
    });
    element.addEventListener("mouseleave", () => {
      if (!this.isTooltipInteractive) this.hideTooltip();
    });
    element.addEventListener(interactOn, (event) => {
      const shown = this.isShown();
      if (interactOn === "contextmenu") {
        if (!shown) return; // the browser's menu as usual
        event.preventDefault();
      }
      event.stopPropagation();
      if (shown) this.makeTooltipInteractive();
    });
  }

  isShown() {
    return this.tooltipEl.classList.contains("show");
  }

  makeTooltipInteractive() {
    if (this.isTooltipInteractive || !this.currentTooltipElement) return;
    this.isTooltipInteractive = true;
    this.tooltipEl.classList.add("interactive");
    const rect = this.currentTooltipElement.getBoundingClientRect();
    const left = Math.min(rect.left + window.scrollX + 20, window.innerWidth - 420);
    const top = Math.max(rect.top + window.scrollY - 80, 10);
    this.tooltipEl.style.left = `${left}px`;
    this.tooltipEl.style.top = `${top}px`;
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

  isInteractive() {
    return this.isTooltipInteractive;
  }

  // A closed overlay leaves no tooltip block or click listener behind.
  destroy() {
    this._abortController.abort();
    this.tooltipEl.remove();
  }
}

window.TooltipManager = TooltipManager;
