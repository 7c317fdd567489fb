// Every page of the portal in both languages, at a desktop's width and a phone's: axe-core
// finds nothing, nothing scrolls sideways, the navigation stays on one line; and what a screen
// reader and a keyboard user meet: the focus on a new page's heading, one live region, inputs
// tied to their rule and errors, the form's checks in the page's language.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

const password = "Analytical1Engine";
const widths = [1280, 375];
let db, relay, server, ui;

before(async () => {
  db = h.createDatabase();
  relay = await h.startRelay();
  const port = await h.freePort();
  server = await h.startServer({ ...db.env, ...h.mailEnv(relay, `http://127.0.0.1:${port}`) }, port);
  ui = await h.launch([server.url], { viewport: { width: 1280, height: 800 } });
});
after(h.cleanUp);

// The page's layout at the current width: how far it scrolls sideways and on how many lines
// the navigation's entries sit.
const layout = (page) =>
  page.evaluate(() => {
    const items = [...document.querySelectorAll("#nav > *")];
    const tops = new Set(items.map((el) => Math.round(el.getBoundingClientRect().top)));
    const tall = items.filter((el) => el.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(el).fontSize));
    return { overflow: document.documentElement.scrollWidth - window.innerWidth, navLines: tops.size, wrappedItems: tall.length, navItems: items.length };
  });

// Opens path at each width; checks the layout and axe-core's findings; leaves a screenshot.
async function checkPage(page, path, name, ready) {
  for (const width of widths) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${server.url}${path}`);
    await ready();
    const where = `${name} at ${width} px`;
    const l = await layout(page);
    assert.ok(l.overflow <= 0, `${where}: scrolls sideways by ${l.overflow} px`);
    assert.ok(l.navItems > 0, `${where}: no navigation`);
    assert.equal(l.navLines, 1, `${where}: navigation on ${l.navLines} lines`);
    assert.equal(l.wrappedItems, 0, `${where}: a navigation entry wraps`);
    assert.deepEqual(await h.accessibilityViolations(page), [], where);
    await h.screenshot(page, `${name}-${width}`);
  }
}

const heading = (page, text) => () => page.locator("h1", { hasText: text }).waitFor();

test("every page in English and Polish: no axe-core violation, no sideways scrolling, one-line navigation", async () => {
  const { page, context } = ui;
  const titles = {
    en: { "sign-in": "Sign in", register: "Create an account", "forgot-password": "Forgot password", "check-mail": "Check your mail", "reset-password": "Choose a new password", "verify-email": "Confirming your email", nowhere: "Page not found", account: "My account" },
    pl: { "sign-in": "Logowanie", register: "Zakładanie konta", "forgot-password": "Nie pamiętam hasła", "check-mail": "Sprawdź pocztę", "reset-password": "Ustaw nowe hasło", "verify-email": "Potwierdzanie adresu e-mail", nowhere: "Nie znaleziono strony", account: "Moje konto" },
  };
  for (const lang of ["en", "pl"]) {
    const title = titles[lang];
    for (const name of ["sign-in", "register", "forgot-password", "check-mail", "nowhere"]) {
      await checkPage(page, `/${lang}/${name}`, `${lang}-${name}`, heading(page, title[name]));
    }
    await checkPage(page, `/${lang}/reset-password?token=${"0".repeat(64)}`, `${lang}-reset-password`, heading(page, title["reset-password"]));
    // A used-up or wrong link, signed out: the page with the API's error.
    await checkPage(page, `/${lang}/verify-email?token=${"0".repeat(64)}`, `${lang}-verify-email-failed`, () => page.locator("#view .notice.error").waitFor());

    // The form's own checks, shown: still nothing for axe-core to find.
    await checkPage(page, `/${lang}/register`, `${lang}-register-errors`, async () => {
      await page.locator("#register button[type=submit]").click();
      await page.locator("#first_name[aria-invalid=true]").waitFor();
    });

    // Signed in: the account page (a fresh account per language, its mail's link).
    await context.clearCookies();
    await page.goto(await h.registerByApi(server, relay, { email: `zofia.${lang}@example.test`, password, first_name: "Zofia", last_name: "Żółć", lang }));
    await page.locator("#account-name").waitFor();
    await checkPage(page, `/${lang}/account`, `${lang}-account`, () => page.locator("#account-name").waitFor());
    await page.locator("#sign-out").click();
    await page.waitForURL(new RegExp(`/${lang}/sign-in$`));
  }
  assert.deepEqual(ui.problems, []);
  assert.deepEqual(ui.blocked, []);
});

test("the focus goes to a new page's heading; only the status region is live; inputs are tied to their rule and errors in the page's language", async () => {
  const { page } = ui;
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${server.url}/pl/sign-in`);
  await page.locator("h1", { hasText: "Logowanie" }).waitFor();
  assert.equal(await page.locator("[aria-live]:not(#status), [role=status]:not(#status)").count(), 0);
  assert.equal(await page.locator("main #status[role=status]").count(), 1);

  await page.locator("#nav-register").click();
  await page.locator("h1", { hasText: "Zakładanie konta" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.tagName + " " + document.activeElement?.textContent), "H1 Zakładanie konta");
  assert.equal(await page.locator("#password").getAttribute("aria-describedby"), "password-rule");

  // Nothing filled in, a malformed address: the page's own words, in Polish, tied to the inputs.
  await page.locator("#email").fill("nie-adres");
  await page.locator("#register button[type=submit]").click();
  await page.locator("#first_name[aria-invalid=true]").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.id), "first_name");
  const described = async (id) => {
    const refs = (await page.locator(`#${id}`).getAttribute("aria-describedby")) ?? "";
    return Promise.all(refs.split(" ").filter(Boolean).map((ref) => page.locator(`#${ref}`).innerText()));
  };
  assert.deepEqual(await described("first_name"), ["Wypełnij to pole."]);
  assert.deepEqual(await described("email"), ["Podaj adres e-mail, na przykład imie@example.com."]);
  assert.equal((await described("password"))[1], "Wypełnij to pole.");
  // Fixing a field clears its error at once.
  await page.locator("#first_name").fill("Zofia");
  assert.equal(await page.locator("#first_name").getAttribute("aria-invalid"), null);
  assert.deepEqual(await described("first_name"), []);

  // A rule the password does not meet is the password field's error, beside the rule.
  for (const [name, value] of [["last_name", "Żółć"], ["email", "zofia@example.test"], ["password", "short"], ["confirm_password", "short"]]) {
    await page.locator(`#${name}`).fill(value);
  }
  await page.locator("#register button[type=submit]").click();
  await page.locator("#password[aria-invalid=true]").waitFor();
  assert.deepEqual((await described("password")).slice(1), ["Hasło nie spełnia powyższych wymagań."]);
  await h.screenshot(page, "pl-register-rule-not-met");
  assert.deepEqual(ui.problems, []);
});

test("the front end's bundled texts are the seeded ones, in both languages", async () => {
  const { bundledTexts, bundledLanguages } = await import("../../assets/public/dist/js/texts.js");
  for (const { id, iso_code: iso } of bundledLanguages) {
    const r = await fetch(`${server.url}/api/v1/translations?lang_id=${id}&scope=Frontend`);
    const seeded = (await r.json()).items[String(id)].Frontend;
    assert.deepEqual(bundledTexts[iso], seeded, iso);
  }
  const langs = (await (await fetch(`${server.url}/api/v1/langs`)).json()).items;
  assert.deepEqual(bundledLanguages.map((l) => [l.id, l.iso_code, l.name]), langs.map((l) => [l.id, l.iso_code, l.name]));
});
