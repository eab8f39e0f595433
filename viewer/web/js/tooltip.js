// TooltipManager: the custom tooltip of the overlay. First, minimal version: one tooltip block
// that shows text or markup near the pointer; the interactive mode comes with the full overlay.
class TooltipManager {
  constructor() {
    this.tooltipEl = document.createElement("div");
    this.tooltipEl.className = "custom-tooltip";
    document.body.appendChild(this.tooltipEl);
    this.tooltipText = "";
    this.isTooltipInteractive = false;
    this.currentTooltipElement = null;
  }

  isInteractive() {
    return this.isTooltipInteractive;
  }

  hideTooltip() {
    this.tooltipEl.classList.remove("show", "interactive");
    this.isTooltipInteractive = false;
    this.currentTooltipElement = null;
  }
}

window.TooltipManager = TooltipManager;
