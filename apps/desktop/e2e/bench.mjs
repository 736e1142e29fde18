// The built bundle's sizes, raw and Brotli, beside the asset table the window
// was sized for; and the time from page load to the frame drawn in Chromium
// with the fake shell.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { bundle, distDir, fakeShellScript, launch, pageDir, serveDist } from "./harness.mjs";

// The review engine and typed judging, in Node.
{
  const code = await bundle(join(pageDir, "bench/review.ts"), "es");
  const review = await import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
  const edict = new TextDecoder("euc-jp").decode(readFileSync(process.env.EDICT ?? "/usr/share/edict/edict"));
  console.log("== review engine and judging");
  console.log(review.benchReducer());
  console.log(review.benchJudging(edict));
  console.log(review.benchPastedNest());
}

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

const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))].toFixed(1);

// An entry of the size a search shows: a few senses with examples and a
// table of word forms.
function benchEntry(q, i) {
  return {
    id: `bench-${q}-${i}`, lang: "eng", headword: `${q}${i || ""}`, frequency_rank: 1000 + i, card: null,
    pronunciations: [{ homograph: 1, reading: null, ipa: "bɛnt͡ʃ", sounds: [] }],
    senses: [0, 1, 2].map((k) => ({
      id: `s-${q}-${i}-${k}`, homograph: 1, pos: k ? "verb" : "noun", pos_translations: { jpn: k ? "動詞" : "名詞" },
      definition: `meaning ${k}`, translations: { jpn: { qualifier: null, glosses: [{ text: `意味${k}` }, { text: `訳${k}` }] } },
      examples: [{ id: `x-${k}`, sentences: [{ lang: "eng", text: `An example of ${q}.` }, { lang: "jpn", text: "例文。" }] }],
    })),
    inflections: ["present", "past", "progressive", "perfect"].map((form, k) => ({
      text: `${q}-${form}`, pos: "verb", homograph: 1, form, form_sequence: k, form_translations: {}, polarity: null, tone: null,
    })),
    relations: [], spellings: [],
  };
}

// Search: the Enter key in the title bar's search box to the results of that
// word drawn (the next animation frame after they are in the document), the
// program answering at once. No delay of the screens' own lies on this road.
{
  const queries = Number(process.env.PAGE_BENCH_QUERIES ?? 100);
  const server = await serveDist();
  const { browser, close } = await launch();
  const fake = await fakeShellScript();
  const took = [];
  try {
    const context = await browser.newContext();
    await context.addInitScript(fake);
    const page = await context.newPage();
    await page.goto(server.url + "/dict/eng-jpn");
    await page.locator('[data-screen="dictionary"]').waitFor();
    await page.evaluate(`(${((make) => {
      const entry = new Function(`return (${make})`)();
      window.__fakeShell.answer("paginate_entries", (a) => ({
        entries: Array.from({ length: 20 }, (_, i) => entry(a.q, i)), next_page: null, suggestions: [],
      }));
    }).toString()})(${JSON.stringify(benchEntry.toString())})`);
    const box = page.locator("#titlebar-search");
    for (let n = 0; n < queries; n++) {
      const q = `word${n}`;
      await box.fill(q);
      const ms = await page.evaluate((q) => new Promise((resolve) => {
        const input = document.getElementById("titlebar-search");
        let start = 0;
        const obs = new MutationObserver(() => {
          if (!document.querySelector(`[data-result="bench-${q}-19"]`)) return;
          obs.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - start));
        });
        obs.observe(document.body, { childList: true, subtree: true });
        start = performance.now();
        input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
        input.form.requestSubmit();
      }), q);
      took.push(ms);
    }
    await context.close();
  } finally {
    await close();
    await server.close();
  }
  console.log(`== search, Enter to ${20} results drawn, ${queries} queries: median ${quantile(took, 0.5)} ms, p95 ${quantile(took, 0.95)} ms (target p95 <= 16 ms)`);
}

// Wordbook: the sidebar link pressed to the first page of each section drawn,
// with 5,000 cards in the store.
{
  const runs = Number(process.env.PAGE_BENCH_RUNS ?? 20);
  const server = await serveDist();
  const { browser, close } = await launch();
  const fake = await fakeShellScript();
  const took = [];
  try {
    const context = await browser.newContext();
    await context.addInitScript(fake);
    await context.addInitScript(() => {
      const statuses = ["learning", "later", "known"];
      const cards = Array.from({ length: 5000 }, (_, i) => ({
        id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, status: statuses[i % 3], headword: `word${i}`,
        lang: "eng", target_lang: "jpn", inserted_at: new Date(Date.UTC(2026, 0, 1) + (5000 - i) * 60_000).toISOString(),
        notes: i % 7 ? null : "a note", original_sentence: i % 5 ? null : `A sentence with word${i}.`,
        pronunciations: [], inflections: [], spellings: [],
        senses: [{ id: `s${i}`, homograph: 1, pos: "noun", pos_translations: {}, definition: "d",
          translations: { jpn: { qualifier: null, glosses: [{ text: "訳" }] } }, examples: [] }],
      }));
      window.__benchCards = cards;
      const install = () => {
        if (!window.__fakeShell) return void setTimeout(install, 0);
        window.__fakeShell.answer("paginate_cards", (a) => {
          const all = cards.filter((c) => !a.status || c.status === a.status);
          const after = a.after ? all.findIndex((c) => c.id === a.after.id) + 1 : 0;
          const entries = all.slice(after, after + (a.perPage ?? 20));
          const last = entries[entries.length - 1];
          return { entries, next_cursor: after + entries.length < all.length && last ? { inserted_at: last.inserted_at, id: last.id } : null };
        });
        window.__fakeShell.answer("count_cards", { learning: 1667, later: 1667, known: 1666 });
      };
      install();
    });
    const page = await context.newPage();
    for (let n = 0; n < runs; n++) {
      await page.goto(server.url + "/home");
      await page.locator('nav a[data-item="wordbook"]').waitFor();
      const ms = await page.evaluate(() => new Promise((resolve) => {
        let start = 0;
        const done = () => document.querySelectorAll('[data-section] [data-card]').length >= 60;
        const obs = new MutationObserver(() => {
          if (!done()) return;
          obs.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - start));
        });
        obs.observe(document.body, { childList: true, subtree: true });
        start = performance.now();
        document.querySelector('nav a[data-item="wordbook"]').click();
      }));
      took.push(ms);
    }
    await context.close();
  } finally {
    await close();
    await server.close();
  }
  console.log(`== wordbook, link to the first pages drawn (3 sections of 50 of 5,000 cards), ${runs} runs: median ${quantile(took, 0.5)} ms, p95 ${quantile(took, 0.95)} ms`);
}

// Wordbook: a keystroke in a row's note form, beside 1 row and beside 500,
// the program answering at once. The page's work is timed from the input
// event to React's commit; the whole adds the layout it leaves (forced);
// the floor is the engine's own layout of the same change with no page
// work at all. Target: the page's work beside 500 rows within 1.25 times
// beside 1, and the whole under 16 ms.
{
  const keys = Number(process.env.PAGE_BENCH_KEYS ?? 200);
  const server = await serveDist();
  const { browser, close } = await launch();
  const fake = await fakeShellScript();
  const work = {};
  const whole = {};
  try {
    for (const rows of [1, 500]) {
      const context = await browser.newContext();
      await context.addInitScript(fake);
      await context.addInitScript((rows) => {
        const cards = Array.from({ length: rows }, (_, i) => ({
          id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, status: "learning", headword: `word${i}`,
          lang: "eng", target_lang: "jpn", inserted_at: new Date(Date.UTC(2026, 0, 1) + (rows - i) * 60_000).toISOString(),
          notes: i % 7 ? null : "a note", original_sentence: null, pronunciations: [], inflections: [], spellings: [],
          senses: [{ id: `s${i}`, homograph: 1, pos: "noun", pos_translations: {}, definition: "d",
            translations: { jpn: { qualifier: null, glosses: [{ text: "訳" }] } }, examples: [] }],
        }));
        const install = () => {
          if (!window.__fakeShell) return void setTimeout(install, 0);
          window.__fakeShell.answer("paginate_cards", (a) => ({
            entries: a.status === "learning" ? cards : [], next_cursor: null,
          }));
          window.__fakeShell.answer("count_cards", { learning: rows, later: 0, known: 0 });
        };
        install();
      }, rows);
      const page = await context.newPage();
      await page.goto(server.url + "/wordbook");
      await page.waitForFunction((rows) => document.querySelectorAll("[data-section='learning'] [data-card]").length === rows, rows);
      await page.evaluate(() => document.querySelector("[data-section='learning'] [data-card] button[aria-expanded]")?.click());
      await page.locator("[data-section='learning'] [data-card] form textarea").waitFor();
      const took = await page.evaluate(async (keys) => {
        const area = document.querySelector("[data-section='learning'] [data-card] form textarea");
        const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
        const out = { work: [], whole: [], floor: [] };
        const press = async (dispatch) => {
          // The form holds at most 500 characters: start again before it.
          const next = area.value.length >= 400 ? "a" : area.value + "a";
          await new Promise((r) => requestAnimationFrame(r));
          const start = performance.now();
          setValue.call(area, next);
          if (dispatch) area.dispatchEvent(new InputEvent("input", { bubbles: true, data: "a", inputType: "insertText" }));
          await Promise.resolve();
          const worked = performance.now();
          void document.body.offsetHeight;
          return [worked - start, performance.now() - start];
        };
        for (let k = 0; k < keys; k++) {
          const [w, all] = await press(true);
          out.work.push(w);
          out.whole.push(all);
        }
        // Last: the page does not hear of these, and draws its own text back.
        for (let k = 0; k < keys; k++) out.floor.push((await press(false))[1]);
        return out;
      }, keys);
      work[rows] = Number(quantile(took.work, 0.5));
      whole[rows] = Number(quantile(took.whole, 0.5));
      console.log(`== wordbook, a keystroke in a note form beside ${rows} row(s), ${keys} keys: page's work median ${quantile(took.work, 0.5)} ms (p95 ${quantile(took.work, 0.95)}); with layout median ${quantile(took.whole, 0.5)} ms (p95 ${quantile(took.whole, 0.95)}); the engine's floor median ${quantile(took.floor, 0.5)} ms`);
      await context.close();
    }
  } finally {
    await close();
    await server.close();
  }
  const ratio = work[500] / Math.max(work[1], 0.1);
  const held = whole[500] < 16 && work[500] <= 1.25 * Math.max(work[1], 0.1);
  console.log(`== wordbook keystroke beside 500 rows: page's work ${work[500]} ms, ${ratio.toFixed(2)}x beside 1 (target <= 1.25x); with layout ${whole[500]} ms (target < 16 ms): ${held ? "held" : "MISSED"}`);
}
