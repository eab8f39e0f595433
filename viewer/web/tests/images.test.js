// The committed images: every icon at its listed size, favicon.png with a palette of at most
// 16 colours, and the two screenshots as JPEG of their listed sizes.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { readChunks } from "../art/png.js";

const imagesDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "../images");

function pngInfo(bytes) {
  const chunks = readChunks(bytes);
  const ihdr = chunks[0];
  assert.equal(ihdr.type, "IHDR");
  assert.equal(chunks.at(-1).type, "IEND");
  return {
    width: ihdr.data.readUInt32BE(0),
    height: ihdr.data.readUInt32BE(4),
    colourType: ihdr.data[9],
    palette: chunks.find((c) => c.type === "PLTE")?.data.length / 3,
  };
}

// Width and height from the first start-of-frame marker.
function jpegSize(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, "JPEG start marker");
  for (let at = 2; at < bytes.length;) {
    const marker = bytes.readUInt16BE(at);
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xffc0 && marker <= 0xffcf && ![0xffc4, 0xffc8, 0xffcc].includes(marker)) {
      return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
    }
    at += 2 + length;
  }
  throw new Error("no start-of-frame marker");
}

describe("images", () => {
  for (const size of [16, 32, 57, 76, 96, 120, 128, 152, 180, 192, 196, 228]) {
    test(`favicon-${size}.png is ${size} x ${size}`, async () => {
      const info = pngInfo(await readFile(path.join(imagesDir, `favicon-${size}.png`)));
      assert.deepEqual([info.width, info.height], [size, size]);
    });
  }

  test("favicon.png is 16 x 16 with a palette of at most 16 colours", async () => {
    const info = pngInfo(await readFile(path.join(imagesDir, "favicon.png")));
    assert.deepEqual([info.width, info.height, info.colourType], [16, 16, 3]);
    assert.ok(info.palette >= 2 && info.palette <= 16, `palette of ${info.palette}`);
  });

  for (const [name, width, height] of [["mrw-dots-viewer-video.jpeg", 1280, 707], ["mrw-dots-viewer.jpeg", 2662, 1660]]) {
    test(`${name} is ${width} x ${height}`, async () => {
      assert.deepEqual(jpegSize(await readFile(path.join(imagesDir, name))), { width, height });
    });
  }
});
