// Serves the built page the way the window does (every route answers the
// HTML document), starts Debian's Chromium, and puts the fake shell into the
// page before its scripts run.
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

export const pageDir = fileURLToPath(new URL("..", import.meta.url));
export const distDir = join(pageDir, "dist");

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };

// A short tone as a WAV file, for the audio button to play.
export function toneWav(seconds = 0.3, rate = 8000) {
  const n = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0); b.writeUInt32LE(36 + n * 2, 4); b.write("WAVE", 8);
  b.write("fmt ", 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write("data", 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return b;
}

export async function serveDist() {
  const sound = toneWav();
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/\/$/, "").replace(/^\//, "");
    // The sound address of the demo words.
    if (path.startsWith("sounds/")) {
      res.writeHead(200, { "content-type": "audio/wav", "content-length": sound.length });
      res.end(sound);
      return;
    }
    let file = join(distDir, normalize(path || "index.html"));
    if (!file.startsWith(distDir) || !(await stat(file).then((s) => s.isFile(), () => false))) {
      file = join(distDir, "index.html");
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(await readFile(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// One source file and what it imports, as one script.
export async function bundle(entry, format, name) {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: [format], name, fileName: "bundle" },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

// The fake shell as one script for the page.
export async function fakeShellScript() {
  const code = await bundle(join(pageDir, "src/bridge/demo.ts"), "iife", "MekloFake");
  return `${code}\nMekloFake.installDemoShell(window);`;
}

// Playwright gives each launch a new empty profile. Without the
// background-networking flags Chromium keeps dialling out into a closed
// network.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return { browser, close: () => browser.close() };
}
