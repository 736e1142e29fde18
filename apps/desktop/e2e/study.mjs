// The home and review screens in their states, driven with the fake shell:
// one screenshot each, in every theme and language the caller opens.
import { join } from "node:path";

// Before the page's scripts run (the fake is already there): the answer
// mode, and answers changed for the state.
function prepare() {
  return (name) => {
    const fake = window.__fakeShell;
    localStorage.setItem("answerMode", name.startsWith("review-type-") ? "type" : "flip");
    if (name === "home-empty") {
      fake.answer("list_cards_for_review", { cards: [], pace: { flip: 8, type: 12 } });
      fake.answer("count_cards", { learning: 0, later: 0, known: 0 });
      fake.answer("paginate_cards", { entries: [], next_cursor: null });
    }
    if (name === "home-streak") {
      const { stats, calendar } = window.__demo.demoStreak();
      fake.answer("get_review_stats", stats);
      fake.answer("get_review_calendar", calendar);
    }
    // A slow pace makes the 15-minute preset the suggested one: a timed session.
    if (name === "review-paused" || name === "review-elsewhere") {
      fake.answer("list_cards_for_review", { cards: window.__demo.demoCards, pace: { flip: 600, type: 600 } });
    }
    if (name === "review-elsewhere") fake.answer("heartbeat_review_session", { type: "taken_over", holder: "www:phone" });
  };
}

// Typed answers that give each verdict on the card 雨 (rain).
const answers = { correct: "rain", close: "rian", incorrect: "snow", retry: "あめ" };

async function startSession(page) {
  await page.locator('[data-testid="picker"]').waitFor({ timeout: 5000 });
  await page.locator('[data-testid="picker"] > button').click();
  await page.locator('[data-testid="review-card"]').waitFor({ timeout: 5000 });
}

async function drive(page, name) {
  const card = page.locator('[data-testid="review-card"]');
  switch (name) {
    case "home-empty":
    case "home-due":
    case "home-streak":
      await page.locator('[data-screen="home"] [data-today]').waitFor({ timeout: 5000 });
      return name === "home-streak" ? "complete" : name === "home-due" ? "not_started" : "no_cards_due";
    case "review-flip-front":
      await startSession(page);
      return "front";
    case "review-flip-back":
      await startSession(page);
      await card.locator("..").locator("button.bg-primary").click();
      await page.locator('[data-testid="review-card"][data-phase="revealed"]').waitFor({ timeout: 5000 });
      return "revealed";
    case "review-paused":
      await startSession(page);
      await page.locator('[data-testid="clock"] button').click();
      await page.locator('[data-testid="paused-panel"]').waitFor({ timeout: 5000 });
      return "paused";
    case "review-elsewhere":
      await startSession(page);
      // A resume beats at once, and this beat answers that the phone has it.
      await page.locator('[data-testid="clock"] button').click();
      await page.locator('[data-testid="paused-panel"]').waitFor({ timeout: 5000 });
      await page.locator('[data-testid="study"] > div.justify-center > button').click();
      await page.locator('[data-testid="paused-panel"] span.text-sm').waitFor({ timeout: 5000 });
      return "elsewhere";
    case "review-complete":
      await startSession(page);
      for (let i = 0; i < 3; i++) {
        await card.locator("..").locator("button.bg-primary").click();
        await page.locator('[data-testid="review-card"][data-phase="revealed"]').waitFor({ timeout: 5000 });
        await page.locator('[data-testid="study"] button.bg-success').click();
      }
      await page.locator('[data-testid="completion"]').waitFor({ timeout: 5000 });
      return "complete";
    default: {
      const verdict = name.replace("review-type-", "");
      await startSession(page);
      const field = page.locator('[data-testid="study"] form input');
      await field.fill(answers[verdict]);
      await field.press("Enter");
      if (verdict === "retry") await page.locator('[data-testid="retry"]').waitFor({ timeout: 5000 });
      else await page.locator(`[data-testid="verdict"][data-verdict="${verdict}"]`).waitFor({ timeout: 5000 });
      return verdict;
    }
  }
}

export const studyStates = [
  ["/home", "home-empty"],
  ["/home", "home-due"],
  ["/home", "home-streak"],
  ["/review", "review-flip-front"],
  ["/review", "review-flip-back"],
  ["/review", "review-type-correct"],
  ["/review", "review-type-close"],
  ["/review", "review-type-retry"],
  ["/review", "review-type-incorrect"],
  ["/review", "review-paused"],
  ["/review", "review-elsewhere"],
  ["/review", "review-complete"],
];

// One page per state, in a context the caller made for its theme and
// language; returns the number of screenshots taken.
export async function shootStudyStates({ context, url, prefix, artifacts, fail, only = null }) {
  let shots = 0;
  for (const [path, name] of studyStates) {
    if (only && !only.test(`${prefix}-${name}`)) continue;
    const page = await context.newPage();
    const errors = [];
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.addInitScript(prepare(), name);
    const shot = `${prefix}-${name}`;
    try {
      await page.goto(url + path);
      await page.locator(`[data-screen="${path.slice(1)}"]`).waitFor({ timeout: 5000 });
      await drive(page, name);
      // Let the progress bar and toasts settle.
      await page.waitForTimeout(150);
      await page.screenshot({ path: join(artifacts, `${shot}.png`) });
      shots++;
    } catch (e) {
      fail(`${shot}: ${e.message.split("\n")[0]}`);
    }
    for (const e of errors) fail(`${shot}: console error: ${e}`);
    await page.close();
  }
  return shots;
}


// A card with more senses than the smallest window shows.
function longCardAnswers() {
  const fake = window.__fakeShell;
  const card = window.__demo.demoCards[0];
  const senses = Array.from({ length: 30 }, (_, i) => ({
    ...card.senses[0], id: `long-${i}`,
    translations: { eng: { qualifier: null, glosses: [{ text: `meaning number ${i + 1} of a long entry` }] } },
  }));
  fake.answer("list_cards_for_review", { cards: [{ ...card, senses }], pace: { flip: 8, type: 12 } });
}

// Whether two boxes share any point.
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// At the window's minimum size (700×500): the home tiles' icons beside their
// figures, never over them, and a long card's answer buttons in view with
// the card's content scrolling above them. Returns the screenshots taken.
export async function checkMinimumSize({ browser, url, fake, artifacts, fail }) {
  let shots = 0;
  for (const locale of ["en", "ja"]) {
    const context = await browser.newContext({ viewport: { width: 700, height: 500 }, locale: locale === "ja" ? "ja-JP" : "en-US" });
    await context.addInitScript((locale) => localStorage.setItem("locale", locale), locale);
    await context.addInitScript(fake);
    const page = await context.newPage();
    const shot = `min-size-${locale}`;
    try {
      await page.goto(url + "/home");
      await page.locator('[data-screen="home"] [data-tile]').first().waitFor({ timeout: 5000 });
      await page.waitForTimeout(150);
      const tiles = await page.evaluate(() =>
        [...document.querySelectorAll("[data-tile]")].map((tile) => ({
          name: tile.getAttribute("data-tile"),
          icon: tile.querySelector("svg").getBoundingClientRect().toJSON(),
          texts: [...tile.querySelectorAll("span")].map((s) => {
            const range = document.createRange();
            range.selectNodeContents(s);
            return range.getBoundingClientRect().toJSON();
          }),
        })),
      );
      for (const t of tiles) {
        if (t.texts.some((box) => overlap(box, t.icon))) fail(`${shot}: the icon of the tile "${t.name}" covers its text`);
      }
      await page.screenshot({ path: join(artifacts, `${shot}-home.png`) });
      shots++;
    } catch (e) {
      fail(`${shot} home: ${e.message.split("\n")[0]}`);
    }
    await page.close();
    if (locale !== "en") {
      await context.close();
      continue;
    }
    for (const mode of ["flip", "type"]) {
      const review = await context.newPage();
      await review.addInitScript(longCardAnswers);
      await review.addInitScript((mode) => localStorage.setItem("answerMode", mode), mode);
      try {
        await review.goto(url + "/review");
        await startSession(review);
        if (mode === "flip") {
          await review.locator('[data-testid="review-card"]').locator("..").locator("button.bg-primary").click();
        } else {
          const field = review.locator('[data-testid="study"] form input');
          await field.fill("rain");
          await field.press("Enter");
        }
        await review.locator('[data-testid="card-back"]').waitFor({ timeout: 5000 });
        await review.waitForTimeout(150);
        const look = await review.evaluate((mode) => {
          const back = document.querySelector('[data-testid="card-back"]');
          const controls = mode === "flip"
            ? [...document.querySelectorAll('[data-testid="study"] button.bg-success, [data-testid="study"] button.bg-destructive')]
            : [document.querySelector('[data-testid="study"] form')];
          return {
            height: window.innerHeight,
            bottoms: controls.map((c) => c.getBoundingClientRect().bottom),
            scrolls: back.scrollHeight > back.clientHeight,
          };
        }, mode);
        if (look.bottoms.length === 0 || look.bottoms.some((b) => b > look.height)) {
          fail(`${shot} ${mode}: the answer controls end at ${look.bottoms} below the window's ${look.height}`);
        }
        if (!look.scrolls) fail(`${shot} ${mode}: the long card's content does not scroll`);
        await review.screenshot({ path: join(artifacts, `${shot}-review-long-card-${mode}.png`) });
        shots++;
      } catch (e) {
        fail(`${shot} ${mode}: ${e.message.split("\n")[0]}`);
      }
      await review.close();
    }
    await context.close();
  }
  return shots;
}
