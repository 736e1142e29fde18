#!/usr/bin/env node
// The layers as written down, checked against the sources: the packages'
// order (packages/README.md), each package's own modules (the "## Layers"
// list of packages/<name>/README.md, where there is one), the namespaces of
// the packages' headers, and the page's bridge, which imports nothing of
// the page above it.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// Headers the build generates, below every package.
const GENERATED = "meklo";
const SOURCE = /\.(hpp|cpp|h)$/;

function walk(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

// The "## Layers" list of a README: one array of names per numbered item,
// the names being the backticked words before the item's first colon.
export function readLayers(text) {
  const section = text.split(/^## /m).find((s) => s.startsWith("Layers"));
  if (!section) return null;
  const items = [];
  let current = null;
  for (const line of section.split("\n").slice(1)) {
    if (/^\d+\.\s/.test(line)) items.push((current = [line]));
    else if (current && /^\s+\S/.test(line)) current.push(line);
    else current = null;
  }
  return items.map((lines) => {
    const item = lines.join(" ");
    let head = item;
    let ticks = 0;
    for (let i = 0; i < item.length; i++) {
      if (item[i] === "`") ticks ^= 1;
      else if (item[i] === ":" && !ticks) {
        head = item.slice(0, i);
        break;
      }
    }
    return [...head.matchAll(/`([^`]+)`/g)].map((m) => m[1]);
  });
}

// The layer of each module: an exact name first, then the longest folder.
function placer(layers) {
  const exact = new Map();
  const folders = [];
  layers.forEach((names, i) => {
    for (const n of names) {
      if (n.endsWith("/")) folders.push([n, i]);
      else exact.set(n, i);
    }
  });
  folders.sort((a, b) => b[0].length - a[0].length);
  return (module) => {
    if (exact.has(module)) return exact.get(module);
    const folder = folders.find(([f]) => module.startsWith(f));
    return folder ? folder[1] : undefined;
  };
}

// The namespaces a header opens, each in full.
function namespacesOf(text) {
  const stack = [];
  const opened = new Set();
  for (const line of text.split("\n")) {
    const open = line.match(/^\s*(?:inline\s+)?namespace\s*([\w:]*)\s*\{/);
    if (open) {
      stack.push(open[1]);
      if (open[1]) opened.add(stack.filter(Boolean).join("::"));
      if (/\}\s*(\/\/.*)?$/.test(line.slice(line.indexOf("{") + 1))) stack.pop();
    } else if (/^\s*\}\s*\/\/\s*namespace\b/.test(line)) stack.pop();
  }
  return opened;
}

const IMPORT = /(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g;

function resolveImport(fromFile, spec) {
  const base = path.resolve(path.dirname(fromFile), spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, "index.ts")]) {
    if (fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
  }
  return base;
}

// Every break of the layers under `root`, one line each.
export function check(root) {
  const problems = [];
  const packagesDir = path.join(root, "packages");

  const order = readLayers(fs.readFileSync(path.join(packagesDir, "README.md"), "utf8")) ?? [];
  const packageLayer = placer(order);
  const packages = fs.readdirSync(packagesDir).filter((p) => fs.existsSync(path.join(packagesDir, p, "src")));
  for (const p of packages) {
    if (packageLayer(p) === undefined) problems.push(`packages/README.md: no layer places the package ${p}`);
  }

  for (const p of packages) {
    const src = path.join(packagesDir, p, "src");
    const readme = path.join(packagesDir, p, "README.md");
    const layers = fs.existsSync(readme) ? readLayers(fs.readFileSync(readme, "utf8")) : null;
    const layerOf = layers ? placer(layers) : () => 0;
    const files = walk(src).filter((f) => SOURCE.test(f));
    const moduleOf = (f) => path.relative(src, f).replace(SOURCE, "").split(path.sep).join("/");
    const modules = new Set(files.map(moduleOf));
    if (layers) {
      for (const m of [...modules].sort()) {
        if (layerOf(m) === undefined) problems.push(`packages/${p}/README.md: no layer places the module ${m}`);
      }
      for (const name of layers.flat()) {
        const named = name.endsWith("/") ? [...modules].some((m) => m.startsWith(name)) : modules.has(name);
        if (!named) problems.push(`packages/${p}/README.md: the layers name ${name}, which is no module`);
      }
    }

    for (const file of files) {
      const from = moduleOf(file);
      const where = path.relative(root, file);
      const text = fs.readFileSync(file, "utf8");
      for (const m of text.matchAll(/^\s*#\s*include\s*"([^"]+)"/gm)) {
        const target = m[1];
        const [head, ...rest] = target.split("/");
        if (head === GENERATED) continue;
        if (head === p) {
          const to = rest.join("/").replace(SOURCE, "");
          if (to === from || !modules.has(to)) continue;
          const [a, b] = [layerOf(from), layerOf(to)];
          if (a === undefined || b === undefined || b <= a) continue;
          problems.push(`${where}: ${from} (layer ${a + 1}) includes ${to} of layer ${b + 1}, above it`);
        } else if (packages.includes(head)) {
          const [a, b] = [packageLayer(p), packageLayer(head)];
          if (a === undefined || b === undefined || b < a) continue;
          problems.push(`${where}: package ${p} includes ${target} of package ${head}, ${b === a ? "beside" : "above"} it`);
        } else if (rest.length) {
          problems.push(`${where}: includes ${target}, which no layer of the packages places`);
        }
      }
      if (file.endsWith(".hpp")) {
        const header = path.relative(src, file).split(path.sep).join("/");
        const allowed = [p, ...header.replace(/\.hpp$/, "").split("/")];
        for (const ns of namespacesOf(text)) {
          const parts = ns.split("::");
          if (parts[0] !== p) continue;
          // A path's own namespace may keep its implementation in a "detail" below it.
          const own = parts.at(-1) === "detail" ? parts.slice(0, -1) : parts;
          if (own.every((part, i) => allowed[i] === part)) continue;
          problems.push(`${where}: opens namespace ${ns}, not one its path ${allowed.join("::")} names`);
        }
      }
    }
  }

  const page = path.join(root, "apps/desktop/src");
  const bridge = path.join(page, "bridge");
  for (const file of walk(bridge).filter((f) => /\.tsx?$/.test(f))) {
    for (const m of fs.readFileSync(file, "utf8").matchAll(IMPORT)) {
      if (!m[1].startsWith(".")) continue;
      const target = resolveImport(file, m[1]);
      if (!path.relative(bridge, target).startsWith("..")) continue;
      problems.push(`${path.relative(root, file)}: the bridge imports ${path.relative(page, target)}, above it`);
    }
  }

  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), ".."));
  const problems = check(root);
  for (const p of problems) console.log(p);
  if (problems.length) {
    console.log(`${problems.length} break(s) of the layers`);
    process.exit(1);
  }
  console.log("the layers hold");
}
