// TextEllipsizerManager: shortening of long graph labels. First, minimal version: it only says
// which labels are too long; the shortening comes with the full overlay.
class TextEllipsizerManager {
  constructor(tooltipManager, pipelineNavigationManager, capsHtmlFormatter) {
    this.tooltipManager = tooltipManager;
    this.pipelineNavigationManager = pipelineNavigationManager;
    this.capsHtmlFormatter = capsHtmlFormatter;
    this.maxLength = 80;
  }

  shouldEllipsize(text) {
    return text.length > this.maxLength;
  }
}

window.TextEllipsizerManager = TextEllipsizerManager;
