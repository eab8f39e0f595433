// Benchmark: the list page with 500 graphs. Reports the time from navigation until every card is
// listed and the page answers (all cards), the time of one search run, and how many previews
// rendered at load, with the same figures for a single graph measured in the same run as the
// baseline.
// Usage: node bench/web/list-page.js [graphs] (after a build; MRW_DOTS_VIEWER overrides the binary).
import { rm } from "node:fs/promises";
import { loadavg } from "node:os";
import { launchBrowser, makeDotDir, putDot, startViewer } from "../../viewer/web/tests/harness.js";
import { pipelineDot } from "../../viewer/web/tests/pipeline-dot.js";

const count = Number(process.argv[2] ?? 500);
const runs = 3;

async function measure(browser, graphs) {
  const dotdir = await makeDotDir();
  for (let i = 0; i < graphs; i++) {
    await putDot(dotdir, `run/${String(i).padStart(4, "0")}-state.dot`, pipelineDot(`p${i}`, 4), 1e12 + i * 1000);
  }
  const viewer = await startViewer(dotdir);
  const results = [];
  try {
    for (let run = 0; run < runs; run++) {
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      const start = performance.now();
      await page.goto(viewer.url);
      await page.waitForFunction((n) => document.querySelectorAll(".pipelineDiv").length === n, graphs,
        { polling: 10 });
      await page.evaluate(() => 0); // the page answers: no long task is running
      const interactive = performance.now() - start;
      const search = await page.evaluate(() => {
        const field = document.getElementById("search");
        const t0 = performance.now();
        field.value = "0042";
        field.dispatchEvent(new Event("input"));
        const t1 = performance.now();
        field.value = "";
        field.dispatchEvent(new Event("input"));
        return t1 - t0;
      });
      await page.waitForTimeout(1500); // the 300 ms debounce, then the previews near the viewport
      const rendered = await page.evaluate(() => document.querySelectorAll(".preview svg").length);
      results.push({ interactive, search, rendered });
      await page.close();
    }
  } finally {
    await viewer.stop();
    await rm(dotdir, { recursive: true, force: true });
  }
  const median = (key) => results.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs / 2)];
  return { interactive: median("interactive"), search: median("search"), rendered: median("rendered") };
}

const browser = await launchBrowser();
try {
  const base = await measure(browser, 1);
  const many = await measure(browser, count);
  const ms = (v) => `${v.toFixed(0)} ms`;
  console.log(`load average ${loadavg()[0].toFixed(1)}`);
  console.log(`graphs  all cards    search   previews rendered at load`);
  console.log(`1       ${ms(base.interactive).padEnd(12)} ${ms(base.search).padEnd(8)} ${base.rendered}`);
  console.log(`${String(count).padEnd(7)} ${ms(many.interactive).padEnd(12)} ${ms(many.search).padEnd(8)} ${many.rendered}`);
  console.log(`ratio ${count} / 1: all cards ${(many.interactive / base.interactive).toFixed(2)}`);
  console.log(`target: all cards under 1000 ms with ${count} graphs: ${many.interactive < 1000 ? "met" : "NOT met"}`);
} finally {
  await browser.close();
}
