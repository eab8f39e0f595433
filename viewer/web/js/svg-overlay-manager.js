// SvgOverlayManager: renders one graph into the list page's overlay. First, minimal version:
// layout and zoomable rendering; highlighting, tooltips and label work come with the full overlay.
class SvgOverlayManager {
  async init(dotContent, pipelineTitle) {
    this.pipelineTitle = pipelineTitle ?? "";
    this.tooltipManager = new TooltipManager();
    this.pipelineNavigationManager = new PipelineNavigationManager(this.tooltipManager);
    this.textEllipsizerManager = new TextEllipsizerManager(
      this.tooltipManager, this.pipelineNavigationManager, null);
    // Lay out once, so a graph Graphviz rejects fails here, before anything is drawn.
    const graphviz = await Graphviz.load();
    const xdot = graphviz.layout(dotContent, "xdot", "dot");
    this.gv = d3.select("#graph")
      .graphviz({ useWorker: false, engine: "nop2", zoom: true, fit: true })
      .on("end", () => this.onSvgReady())
      .renderDot(xdot);
  }

  onSvgReady() {
    const svg = document.querySelector("#graph svg");
    if (!svg) return;
    svg.setAttribute("width", "100%");
    svg.setAttribute("height", "100%");
  }

  destroy() {
    this.tooltipManager?.tooltipEl.remove();
  }
}

window.SvgOverlayManager = SvgOverlayManager;
