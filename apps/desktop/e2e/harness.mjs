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

export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/\/$/, "").replace(/^\//, "");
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

// The fake shell as one script for the page.
export async function fakeShellScript() {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry: join(pageDir, "src/bridge/demo.ts"), formats: ["iife"], name: "MekloFake", fileName: "fake" },
    },
  });
  const chunk = (Array.isArray(out) ? out[0] : out).output[0];
  return `${chunk.code}\nMekloFake.installDemoShell(window);`;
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
