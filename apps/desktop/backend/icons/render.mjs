// Renders icon.svg into the packaging's icon files (PNG, ICO, ICNS) with the
// page's Chromium: `node render.mjs` here after a change of the drawing.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const svg = readFileSync(join(here, "icon.svg"));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--force-color-profile=srgb"],
});

async function png(size) {
  const page = await browser.newPage({ viewport: { width: size, height: size }, deviceScaleFactor: 1 });
  const src = `data:image/svg+xml;base64,${svg.toString("base64")}`;
  await page.setContent(
    `<style>html,body{margin:0;background:transparent}</style><img src="${src}" width="${size}" height="${size}">`,
  );
  await page.waitForFunction(() => document.images[0]?.complete);
  const bytes = await page.screenshot({ omitBackground: true });
  await page.close();
  return bytes;
}

function u32be(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
}

// An ICO of PNG images: the directory, then each image.
function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(([size, bytes], i) => {
    const at = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, at);
    head.writeUInt8(size >= 256 ? 0 : size, at + 1);
    head.writeUInt16LE(1, at + 4);
    head.writeUInt16LE(32, at + 6);
    head.writeUInt32LE(bytes.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += bytes.length;
  });
  return Buffer.concat([head, ...images.map(([, bytes]) => bytes)]);
}

// An ICNS of PNG images, each under its type code.
function icns(images) {
  const parts = images.map(([type, bytes]) =>
    Buffer.concat([Buffer.from(type, "ascii"), u32be(8 + bytes.length), bytes]),
  );
  const body = Buffer.concat(parts);
  return Buffer.concat([Buffer.from("icns", "ascii"), u32be(8 + body.length), body]);
}

const [p32, p64, p128, p256] = await Promise.all([32, 64, 128, 256].map(png));
await browser.close();
writeFileSync(join(here, "32x32.png"), p32);
writeFileSync(join(here, "128x128.png"), p128);
writeFileSync(join(here, "128x128@2x.png"), p256);
writeFileSync(join(here, "icon.ico"), ico([[32, p32], [64, p64], [128, p128], [256, p256]]));
writeFileSync(join(here, "icon.icns"), icns([["ic11", p32], ["ic12", p64], ["ic07", p128], ["ic13", p256]]));
