// The layer check on small trees: each case changes one file of a tree whose
// layers hold, and names the break the check must report (none: it holds).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { check } from "./layers.mjs";

const BASE = {
  "packages/README.md": "# packages\n\n## Layers\n\n1. `base`: below.\n2. `left`, `right`:\n   side by side.\n3. `top`: above.\n",
  "packages/base/src/clock.hpp": "namespace base {\n}  // namespace base\n",
  "packages/left/src/a.hpp": '#include "base/clock.hpp"\nnamespace left::a {\nnamespace detail {\n}  // namespace detail\n}  // namespace left::a\n',
  "packages/right/src/b.hpp": "namespace right {\n}  // namespace right\n",
  "packages/top/README.md":
    "# top\n\n## Layers\n\n1. `pool`, `util/`: the handle\n   and helpers.\n2. `flash/`: cards.\n3. `db`: opening, never included.\n",
  "packages/top/src/pool.hpp": '#include "left/a.hpp"\n#include "meklo/build_settings.hpp"\nnamespace top {\n}  // namespace top\n',
  "packages/top/src/util/text.hpp": '#include "top/pool.hpp"\nnamespace top::util::text {\n}  // namespace top::util::text\n',
  "packages/top/src/flash/cards.hpp": '#include "top/util/text.hpp"\nnamespace top::flash {\n}  // namespace top::flash\n',
  "packages/top/src/flash/cards.cpp": '#include "top/flash/cards.hpp"\n#include "top/pool.hpp"\n',
  "packages/top/src/db.cpp": '#include "top/flash/cards.hpp"\n',
  "apps/desktop/src/bridge/commands.ts": 'import { shell } from "./shell";\nimport { z } from "zod";\n',
  "apps/desktop/src/bridge/shell.ts": "export const shell = 1;\n",
  "apps/desktop/src/frame/damage.ts": "export const d = 1;\n",
};

const cases = [
  { name: "the tree as it stands", change: {}, breaks: [] },
  {
    name: "a module includes one of a layer above",
    change: { "packages/top/src/util/text.hpp": '#include "top/flash/cards.hpp"\nnamespace top::util {\n}  // namespace top::util\n' },
    breaks: ["packages/top/src/util/text.hpp: util/text (layer 1) includes flash/cards of layer 2, above it"],
  },
  {
    name: "a source includes the top layer",
    change: { "packages/top/src/flash/cards.cpp": '#include "top/db.hpp"\n', "packages/top/src/db.hpp": "" },
    breaks: ["packages/top/src/flash/cards.cpp: flash/cards (layer 2) includes db of layer 3, above it"],
  },
  {
    name: "a package includes one beside it",
    change: { "packages/right/src/b.hpp": '#include "left/a.hpp"\n' },
    breaks: ["packages/right/src/b.hpp: package right includes left/a.hpp of package left, beside it"],
  },
  {
    name: "a package includes one above it",
    change: { "packages/base/src/clock.cpp": '#include "top/pool.hpp"\n' },
    breaks: ["packages/base/src/clock.cpp: package base includes top/pool.hpp of package top, above it"],
  },
  {
    name: "a package includes the program",
    change: { "packages/left/src/a.cpp": '#include "meklo_lib/config.hpp"\n' },
    breaks: ["packages/left/src/a.cpp: includes meklo_lib/config.hpp, which no layer of the packages places"],
  },
  {
    name: "a module no layer places",
    change: { "packages/top/src/sync/pass.cpp": "" },
    breaks: ["packages/top/README.md: no layer places the module sync/pass"],
  },
  {
    name: "a layer names a module that is gone",
    change: { "packages/top/README.md": "## Layers\n\n1. `pool`, `util/`, `events`: below.\n2. `flash/`: cards.\n3. `db`: top.\n" },
    breaks: ["packages/top/README.md: the layers name events, which is no module"],
  },
  {
    name: "a package no layer places",
    change: { "packages/extra/src/x.hpp": "" },
    breaks: ["packages/README.md: no layer places the package extra"],
  },
  {
    name: "a header opens another module's namespace",
    change: { "packages/top/src/flash/cards.hpp": "namespace top::flash::replicator {\n}  // namespace top::flash::replicator\n" },
    breaks: [
      "packages/top/src/flash/cards.hpp: opens namespace top::flash::replicator, not one its path top::flash::cards names",
    ],
  },
  {
    name: "a namespace nested in its path's own",
    change: { "packages/top/src/pool.hpp": "namespace top {\nnamespace store {\n}  // namespace store\n}  // namespace top\n" },
    breaks: ["packages/top/src/pool.hpp: opens namespace top::store, not one its path top::pool names"],
  },
  {
    name: "the bridge imports the page above it",
    change: { "apps/desktop/src/bridge/shell.ts": 'import { d } from "../frame/damage";\nexport const shell = d;\n' },
    breaks: ["apps/desktop/src/bridge/shell.ts: the bridge imports frame/damage.ts, above it"],
  },
];

for (const c of cases) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "layers-"));
  try {
    for (const [file, text] of Object.entries({ ...BASE, ...c.change })) {
      fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
      fs.writeFileSync(path.join(root, file), text);
    }
    assert.deepEqual(check(root), c.breaks, c.name);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}
console.log(`${cases.length} cases`);
