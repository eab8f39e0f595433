// PipelineNavigationManager: a label line "pipeline-dot=<file>" in an element links to that
// pipeline graph on the list page.
class PipelineNavigationManager {
  constructor(tooltipManager) {
    this.tooltipManager = tooltipManager;
  }

  isPipelineDotReference(text) {
    return text.startsWith("pipeline-dot=") && text.includes(".dot");
  }

  // Leaf text elements only: replacing the text of a parent would drop its tspans.
  static labelTexts(root) {
    return [...root.querySelectorAll("text, tspan")].filter((el) => el.childElementCount === 0);
  }

  setupPipelineDotNavigation(svg) {
    for (const cluster of svg.querySelectorAll("g.cluster")) {
      for (const el of PipelineNavigationManager.labelTexts(cluster)) {
        const text = el.textContent;
        if (this.isPipelineDotReference(text)) this.makePipelineDotClickable(el, text);
      }
    }
  }

  makePipelineDotClickable(element, text) {
    if (element.dataset.pipelineLink) return; // one link per label, however often it is met
    element.dataset.pipelineLink = "true";
    element.style.textDecoration = "underline";
    element.style.cursor = "pointer";
    element.style.fill = "#007acc";
    element.addEventListener("mouseenter", () => { element.style.fill = "#0056b3"; });
    element.addEventListener("mouseleave", () => { element.style.fill = "#007acc"; });
    element.addEventListener("click", (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (!this.tooltipManager.isInteractive()) this.tooltipManager.hideTooltip();
      this.navigateToPipeline(this.extractPipelineDotFilename(text));
    });
  }

  // pipeline-dot="a b.dot" names "a b.dot"; unquoted, the run of non-blank characters counts.
  extractPipelineDotFilename(text) {
    if (/pipeline-dot="[^"]*"/.test(text)) return text.replace(/pipeline-dot="([^"]*)"/, "$1");
    return text.replace(/pipeline-dot=(\S*)/, "$1");
  }

  navigateToPipeline(pipelineDot) {
    const target = window.top ?? window;
    target.location.href = `${target.location.origin}/?pipeline=${encodeURIComponent(pipelineDot)}`;
  }
}

window.PipelineNavigationManager = PipelineNavigationManager;
