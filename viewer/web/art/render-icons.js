// Rasterises icon.svg into the icons of images/ with chromium (through the test harness's
// launcher), and quantises the 16 x 16 favicon.png to a 16-colour palette.
// Run by hand after changing icon.svg: node art/render-icons.js; the images are committed.
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../tests/harness.js";
import { encodePalette, encodeRgba } from "./png.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const imagesDir = path.join(here, "../images");
const SIZES = [16, 32, 57, 76, 96, 120, 128, 152, 180, 192, 196, 228];

async function rasterise(page, svg, size) {
  return new Uint8Array(await page.evaluate(async ([text, n]) => {
    const img = new Image(n, n);
    img.src = `data:image/svg+xml;base64,${btoa(text)}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = n;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0, n, n);
    return [...ctx.getImageData(0, 0, n, n).data];
  }, [svg, size]));
}

// k-means over the pixels (alpha included), seeded with the most frequent colours: a stable
// palette for a 256-pixel picture.
function quantise(rgba, colours) {
  const pixels = [];
  for (let i = 0; i < rgba.length; i += 4) pixels.push([rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]]);
  const counts = new Map();
  for (const p of pixels) counts.set(p.join(), (counts.get(p.join()) ?? 0) + 1);
  let centres = [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))
    .slice(0, colours).map(([key]) => key.split(",").map(Number));
  const nearest = (p) => {
    let best = 0;
    let bestDist = Infinity;
    centres.forEach((c, i) => {
      const d = c.reduce((sum, v, k) => sum + (v - p[k]) ** 2, 0);
      if (d < bestDist) { bestDist = d; best = i; }
    });
    return best;
  };
  for (let round = 0; round < 20; round++) {
    const sums = centres.map(() => [0, 0, 0, 0, 0]);
    for (const p of pixels) {
      const s = sums[nearest(p)];
      for (let k = 0; k < 4; k++) s[k] += p[k];
      s[4]++;
    }
    centres = centres.map((c, i) => (sums[i][4] ? sums[i].slice(0, 4).map((v) => Math.round(v / sums[i][4])) : c));
  }
  return { palette: centres, indices: pixels.map(nearest) };
}

const svg = await readFile(path.join(here, "icon.svg"), "utf8");
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  for (const size of SIZES) {
    const rgba = await rasterise(page, svg, size);
    await writeFile(path.join(imagesDir, `favicon-${size}.png`), encodeRgba(size, size, rgba));
  }
  const small = quantise(await rasterise(page, svg, 16), 16);
  await writeFile(path.join(imagesDir, "favicon.png"), encodePalette(16, 16, small.indices, small.palette));
} finally {
  await browser.close();
}
