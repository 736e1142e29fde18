// The built bundle's sizes, raw and Brotli, beside the asset table the window
// was sized for; and the time from page load to the frame drawn in Chromium
// with the fake shell.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { distDir, fakeShellScript, launch, serveDist } from "./harness.mjs";

// served bytes, stored bytes of the reference build
const reference = {
  ja: [10_548, 3_881],
  "index.js": [1_112_187, 322_358],
  "index.html": [455, 196],
  "index.css": [98_116, 14_574],
};

function kindOf(name) {
  if (name === "index.html") return "index.html";
  if (name.startsWith("ja-")) return "ja";
  return name.endsWith(".css") ? "index.css" : "index.js";
}

const files = ["index.html", ...readdirSync(join(distDir, "assets")).map((f) => `assets/${f}`)];
let raw = 0;
let stored = 0;
console.log("== page bundle (bytes: raw / Brotli q11; reference served / stored)");
for (const f of files) {
  const bytes = readFileSync(join(distDir, f));
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += bytes.length;
  stored += br;
  const [rs, rb] = reference[kindOf(f.replace("assets/", ""))] ?? [0, 0];
  console.log(`${f.padEnd(32)} ${String(bytes.length).padStart(9)} / ${String(br).padStart(8)}    ${String(rs).padStart(9)} / ${String(rb).padStart(8)}`);
}
console.log(`${"total".padEnd(32)} ${String(raw).padStart(9)} / ${String(stored).padStart(8)}    ${String(1_221_306).padStart(9)} / ${String(341_009).padStart(8)}`);

// Load to frame: navigation start to the sidebar's navigation list drawn.
const runs = Number(process.env.PAGE_BENCH_RUNS ?? 20);
const server = await serveDist();
const { browser, close } = await launch();
const fake = await fakeShellScript();
const times = [];
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext();
    await context.addInitScript(fake);
    await context.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector("nav ul a")) {
          window.__frameDrawnAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();
    await page.goto(server.url + "/home");
    await page.waitForFunction(() => window.__frameDrawnAt !== undefined);
    times.push(await page.evaluate(() => window.__frameDrawnAt));
    await context.close();
  }
} finally {
  await close();
  await server.close();
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
console.log(`== load to frame drawn, ${runs} fresh loads: median ${at(0.5)} ms, p90 ${at(0.9)} ms, min ${at(0)} ms`);
