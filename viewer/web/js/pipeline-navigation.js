// PipelineNavigationManager: links from "pipeline-dot=" labels to other graphs. First, minimal
// version: it only recognises the references; the links come with the full overlay.
class PipelineNavigationManager {
  constructor(tooltipManager) {
    this.tooltipManager = tooltipManager;
  }

  isPipelineDotReference(text) {
    return text.startsWith("pipeline-dot=") && text.includes(".dot");
  }
}

window.PipelineNavigationManager = PipelineNavigationManager;
