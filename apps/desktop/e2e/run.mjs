// The built page in Chromium with the fake shell: every route of the frame
// in light and dark and in both languages, a screenshot of each, and no
// console error anywhere.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { fakeShellScript, launch, serveDist } from "./harness.mjs";
import { checkMinimumSize, shootStudyStates } from "./study.mjs";

const artifacts = process.env.ARTIFACTS ?? join(process.cwd(), "../../build/artifacts/page");
mkdirSync(artifacts, { recursive: true });

// path, what must show, a state to put the page in first
const routes = [
  ["/", "home"],
  ["/home", "home"],
  ["/review", "review"],
  ["/wordbook", "wordbook"],
  ["/dict/eng-jpn?q=rain", "dictionary"],
  ["/dict/eng-jpn", "dictionary"],
  ["/dict/eng-jpn?q=zzz", "dictionary"],
  ["/dict/eng-jpn?q=rain", "dictionary", "feedback"],
  ["/dict/eng-jpn?q=rain", "dictionary", "feedback-kept"],
  ["/wordbook", "wordbook", "selected"],
  ["/account", "account"],
  ["/account", "account", "signed-in"],
  ["/account", "account", "sign-in-dialog"],
  ["/onboard/locale", "onboard-locale"],
  ["/onboard/dictionaries", "onboard-dictionaries"],
  ["/onboard/login", "onboard-login"],
  ["/nowhere", "error"],
  ["/home", "home", "update-ready"],
  ["/home", "home", "downloading"],
  ["/dict/eng-jpn", "dictionary", "waits-for-restart"],
  ["/home", "home", "loading-next"],
  ["/account", "account", "switching-off"],
];

// PAGE_ONLY (a regular expression over the screenshot names) takes only the
// screenshots it matches and skips the other checks.
const only = process.env.PAGE_ONLY ? new RegExp(process.env.PAGE_ONLY) : null;

const texts = {
  en: { report: "Report", home: "Home", error: "Unexpected Error", notFound: "Page not found", ready: "Restart to update", downloading: "Downloading the dictionary... 25%", restart: "The new dictionary is ready: it replaces the damaged one at the next sync, or when you restart the app.", connection: "Check your connection" },
  ja: { report: "報告", home: "ホーム", error: "エラーが発生しました", notFound: "Page not found", ready: "再起動して更新", downloading: "辞書をダウンロードしています... 25%", restart: "新しい辞書の準備ができました。次の同期のとき、またはアプリを再起動すると、壊れた辞書と置き換わります。", connection: "接続を確認" },
};

const background = { light: "oklch(100% 0 0)", dark: "oklch(14.7% .004 49.25)" };

const failures = [];
const fail = (what) => {
  failures.push(what);
  console.error("FAIL", what);
};

const server = await serveDist();
const { browser, close } = await launch();
const fake = await fakeShellScript();
let shots = 0;

try {
  for (const theme of ["light", "dark"]) {
    for (const locale of ["en", "ja"]) {
      const context = await browser.newContext({ viewport: { width: 960, height: 640 }, locale: locale === "ja" ? "ja-JP" : "en-US" });
      await context.addInitScript(({ theme, locale }) => {
        localStorage.setItem("theme", theme);
        localStorage.setItem("locale", locale);
      }, { theme, locale });
      await context.addInitScript(fake);
      const page = await context.newPage();
      const errors = [];
      page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
      page.on("pageerror", (e) => errors.push(String(e)));
      const t = texts[locale];
      for (const [path, screen, state] of routes) {
        const name = `${theme}-${locale}-${(path.replace(/[/?=]+/g, "_").replace(/^_|_$/g, "") || "root")}${state ? "-" + state : ""}`;
        if (only && !only.test(name)) continue;
        errors.length = 0;
        await page.goto(server.url + path);
        try {
          if (screen === "error") {
            await page.getByText(t.error).waitFor({ timeout: 5000 });
            await page.getByText(t.notFound).waitFor({ timeout: 5000 });
          } else {
            await page.locator(`[data-screen="${screen}"]`).waitFor({ timeout: 5000 });
            if (!screen.startsWith("onboard")) await page.getByRole("navigation").getByText(t.home).waitFor({ timeout: 5000 });
          }
          if (state === "feedback" || state === "feedback-kept") {
            await page.evaluate(() => window.__fakeShell.answer("get_account", { id: "u1", username: "kana", email: "kana@example.org" }));
            await page.evaluate(() => window.__fakeShell.emit("db_changed", null));
            await page.locator('button[aria-haspopup="dialog"]', { hasText: t.report }).first().click();
            await page.getByRole("dialog").waitFor({ timeout: 5000 });
          }
          // Escape hides the dialog; the report begun is there when it opens again.
          if (state === "feedback-kept") {
            await page.getByRole("dialog").getByRole("radio").first().click();
            await page.getByRole("dialog").locator("textarea").fill("The reading is missing");
            await page.keyboard.press("Escape");
            await page.getByRole("dialog").waitFor({ state: "detached", timeout: 5000 });
            await page.locator('button[aria-haspopup="dialog"]', { hasText: t.report }).first().click();
            const kept = await page.getByRole("dialog").locator("textarea").inputValue();
            if (kept !== "The reading is missing") fail(`${name}: the reopened dialog holds "${kept}"`);
          }
          if (state === "selected") {
            await page.getByRole("checkbox").nth(1).click();
            await page.getByRole("toolbar").waitFor({ timeout: 5000 });
          }
          if (state === "signed-in") {
            await page.evaluate(() => window.__fakeShell.answer("get_account", { id: "u1", username: "kana", email: "kana@example.org" }));
            await page.evaluate(() => window.__fakeShell.emit("login_complete", null));
            await page.locator('[data-block="sign-out"]').waitFor({ timeout: 5000 });
          }
          if (state === "sign-in-dialog") {
            await page.evaluate(() => window.__fakeShell.answer("start_browser_login", null));
            await page.locator('[data-block="sign-in"]').click();
            await page.getByRole("dialog").waitFor({ timeout: 5000 });
          }
          if (state === "update-ready") {
            await page.evaluate(() => window.__fakeShell.emit("update_status", { phase: "ready", version: "0.3.0" }));
            await page.getByText(t.ready).waitFor({ timeout: 5000 });
          }
          // A move whose next screen is slow keeps the previous one, marked busy.
          if (state === "loading-next") {
            await page.evaluate(() => window.__fakeShell.answer("paginate_cards", new Promise(() => undefined)));
            await page.getByRole("navigation").getByRole("link").nth(2).click();
            await page.locator('main[aria-busy="true"] [data-pending="line"]').waitFor({ timeout: 5000 });
            await page.locator('[data-screen="home"]').waitFor({ timeout: 5000 });
          }
          // A switch-off under way locks the last dictionary left on.
          if (state === "switching-off") {
            await page.evaluate(() => {
              const fake = window.__fakeShell;
              fake.answer("list_dictionaries", [
                { key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" }, { key: "eng", lang_alpha: "eng", lang_beta: "eng" },
              ]);
              fake.answer("disable_dictionary", new Promise(() => undefined));
              fake.emit("db_changed", null);
            });
            const switches = page.locator('[data-block="dictionaries"] [role="switch"]');
            await page.locator('[data-block="dictionaries"] [role="switch"][aria-checked="true"]').nth(1).waitFor({ timeout: 5000 });
            await switches.first().click();
            await page.locator('[data-block="dictionaries"] [role="switch"][aria-checked="true"][disabled]').waitFor({ timeout: 5000 });
          }
          if (state === "downloading") {
            await page.evaluate(() =>
              window.__fakeShell.emit("dictionary_sync_status", {
                provisioned: false, phase: "downloading", downloaded_mb: 10, total_mb: 40, error: null,
              }),
            );
            await page.getByText(t.downloading).waitFor({ timeout: 5000 });
          }
          // A downloaded dictionary waits for a restart: the alert says so, not to check the connection.
          if (state === "waits-for-restart") {
            await page.evaluate(() =>
              window.__fakeShell.emit("dictionary_sync_status", {
                provisioned: false, phase: "failed", downloaded_mb: null, total_mb: null,
                error: "the damaged dictionary is open in another process", code: "dictionary_waits_for_restart",
              }),
            );
            const alert = page.getByRole("alert");
            await alert.getByText(t.restart).waitFor({ timeout: 5000 });
            if ((await alert.textContent()).includes(t.connection)) fail(`${name}: the alert tells to check the connection`);
          }
          const look = await page.evaluate(() => ({
            body: document.body.className,
            background: getComputedStyle(document.body).getPropertyValue("--background").trim(),
          }));
          if (look.body !== theme) fail(`${name}: body class "${look.body}"`);
          if (look.background !== background[theme]) fail(`${name}: background ${look.background}`);
        } catch (e) {
          fail(`${name}: ${e.message.split("\n")[0]}`);
        }
        await page.screenshot({ path: join(artifacts, `${name}.png`) });
        shots++;
        for (const e of errors) fail(`${name}: console error: ${e}`);
      }
      // Each theme and each language once by default; every pairing on request.
      if (process.env.PAGE_SHOTS === "all" || `${theme}-${locale}` === "light-en" || `${theme}-${locale}` === "dark-ja") {
        shots += await shootStudyStates({ context, url: server.url, prefix: `${theme}-${locale}`, artifacts, fail, only });
      }
      await context.close();
    }
  }
  if (!only || only.test("min-size")) shots += await checkMinimumSize({ browser, url: server.url, fake, artifacts, fail });
  if (only) {
    await close();
    await server.close();
    report();
  }
  // The audio button plays the entry's sound from its address.
  const context = await browser.newContext();
  await context.addInitScript(fake);
  const page = await context.newPage();
  await page.goto(server.url + "/dict/eng-jpn?q=rain");
  try {
    const play = page.getByRole("button", { name: "Play" }).first();
    await play.waitFor({ timeout: 15000 });
    // A short sound may start and end between two looks: its start is
    // recorded as it happens.
    await page.evaluate(() => {
      window.__played = false;
      const look = () => {
        if (document.querySelector('[data-playing="true"]')) window.__played = true;
      };
      new MutationObserver(look).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-playing"] });
    });
    await play.click();
    await page.waitForFunction(() => window.__played, null, { timeout: 15000 });
    await page.locator('button[aria-label="Play"][data-playing="false"]').first().waitFor({ timeout: 15000 });
  } catch (e) {
    fail(`audio button: ${e.message.split("\n")[0]}`);
  }
  // The sidebar's language menu marks the current language's dot.
  try {
    await page.getByRole("button", { name: "Language" }).click();
    await page.getByRole("menuitemradio").first().waitFor({ timeout: 5000 });
    const dots = await page.evaluate(() =>
      [...document.querySelectorAll('[role="menuitemradio"]')].map((item) => ({
        checked: item.getAttribute("aria-checked") === "true",
        fill: getComputedStyle(item.querySelector("[data-dot]")).backgroundColor,
      })),
    );
    const on = dots.filter((d) => d.checked), off = dots.filter((d) => !d.checked);
    if (on.length !== 1 || off.some((d) => d.fill === on[0].fill)) fail(`language menu: dots ${JSON.stringify(dots)}`);
    await page.screenshot({ path: join(artifacts, "language-menu.png") });
    shots++;
  } catch (e) {
    fail(`language menu: ${e.message.split("\n")[0]}`);
  }
  await context.close();
} finally {
  await close();
  await server.close();
}

report();

function report() {
  console.log(`page in Chromium: ${shots} screenshots in ${artifacts}, ${failures.length} failures`);
  process.exit(failures.length ? 1 : 0);
}
