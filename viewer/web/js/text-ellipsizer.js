// TextEllipsizerManager: labels longer than 80 characters are cut to 77 and "..."; the full
// text shows in the tooltip (laid out as caps when its whole value reads as caps).
class TextEllipsizerManager {
  constructor(tooltipManager, pipelineNavigationManager, capsHtmlFormatter) {
    this.tooltipManager = tooltipManager;
    this.pipelineNavigationManager = pipelineNavigationManager;
    this.capsHtmlFormatter = capsHtmlFormatter ?? null;
    this.maxLength = 80;
  }

  shouldEllipsize(text) {
    return text.length > this.maxLength;
  }

  ellipsizeLongText(svg) {
    const tips = this.tooltipManager;
    for (const el of PipelineNavigationManager.labelTexts(svg)) {
      const full = el.textContent;
      if (!this.shouldEllipsize(full)) continue;
      el.dataset.originalText = full;
      el.textContent = `${full.slice(0, this.maxLength - 3)}...`;
      el.style.cursor = "help";
      if (this.pipelineNavigationManager.isPipelineDotReference(full)) {
        this.pipelineNavigationManager.makePipelineDotClickable(el, full);
        el.style.cursor = "pointer";
        tips.attachTo(el, (event) => tips.showTooltip(el, full, event), "contextmenu");
        continue;
      }
      tips.attachTo(el, (event) => {
        const html = this.capsHtmlFormatter?.(full);
        if (html) tips.showHtmlTooltip(el, html, event);
        else tips.showTooltip(el, full, event);
      });
    }
  }
}

window.TextEllipsizerManager = TextEllipsizerManager;
