// Pages that say what happened and help on: the forgot-password page's "if", a throttled
// sign-in's time to try again, a verify link clicked twice, the navigation after a reload,
// typed input across a language switch and the back button, the account in words.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

const password = "Analytical1Engine";
let db, relay, server, ui;

before(async () => {
  db = h.createDatabase();
  relay = await h.startRelay();
  const port = await h.freePort();
  server = await h.startServer({ ...db.env, ...h.mailEnv(relay, `http://127.0.0.1:${port}`), AUTH_THROTTLE_ACCOUNT_FAILURES: "2",
    // This browser signed in before: its device cookie gives it a budget of its own.
    AUTH_THROTTLE_DEVICE_FAILURES: "2" }, port);
  ui = await h.launch([server.url], { viewport: { width: 1280, height: 800 } });
});
after(h.cleanUp);

async function signIn(page, email, pass) {
  await page.locator("#sign-in input[name=email]").fill(email);
  await page.locator("#sign-in input[name=password]").fill(pass);
  await page.locator("#sign-in button[type=submit]").click();
}

test("the account after the mailed link: in words, its notice once; the link again shows the account; the navigation after a reload", async () => {
  const { page } = ui;
  const link = await h.registerByApi(server, relay, { email: "ada@example.test", password });
  await page.goto(link);
  await page.locator("#account-name").waitFor();
  assert.equal(await page.locator(".notice").textContent(), "Your email address is confirmed. Welcome!");
  // Read out through the page's one status region.
  assert.equal(await page.locator("#status").textContent(), "Your email address is confirmed. Welcome!");
  assert.equal(await page.locator("#account-role").textContent(), "Customer");
  assert.equal(await page.locator("#account-language").textContent(), "English");
  await page.reload();
  await page.locator("#account-name").waitFor();
  assert.equal(await page.locator(".notice").count(), 0);

  // The same link again, still signed in: the account, not the used-up token's error.
  await page.goto(link);
  await page.waitForURL(/\/en\/account$/);
  await page.locator("#account-name").waitFor();
  assert.equal(await page.locator(".notice").textContent(), "This email address is already confirmed.");
  assert.deepEqual(await h.accessibilityViolations(page), []);
  await h.screenshot(page, "verify-link-again");

  // Any page, reloaded: the navigation knows who is signed in.
  for (const path of ["/en/register", "/pl/nowhere", "/en/forgot-password"]) {
    await page.goto(`${server.url}${path}`);
    await page.locator("#nav-sign-out").waitFor();
    assert.equal(await page.locator("#nav-sign-in").count(), 0, path);
  }
  await page.locator("#nav-sign-out").click();
  await page.waitForURL(/\/en\/sign-in$/);
  await page.reload();
  await page.locator("#nav-sign-in").waitFor();
  assert.deepEqual(ui.problems, []);
});

test("forgot password says \"if\", for a known and an unknown address alike", async () => {
  const { page } = ui;
  for (const email of ["ada@example.test", "nobody@example.test"]) {
    await page.goto(`${server.url}/en/forgot-password`);
    await page.locator("h1", { hasText: "Forgot password" }).waitFor();
    assert.match(await page.locator("#view").innerText(), /If the account exists, we will send a link/);
    await page.locator("#forgot-password input[name=email]").fill(email);
    await page.locator("#forgot-password button[type=submit]").click();
    await page.locator("#check-mail-address").waitFor();
    assert.equal(
      await page.locator("#check-mail-address").textContent(),
      `If a confirmed account uses ${email}, a message with a link is on its way. Only one link is sent per hour.`,
    );
    assert.doesNotMatch(await page.locator("#view").innerText(), /We sent/);
  }
  await h.screenshot(page, "forgot-password-sent");
});

test("a throttled sign-in says when to try again and offers the forgotten password", async () => {
  const { page } = ui;
  const answers = [];
  page.on("response", (r) => {
    if (r.url().endsWith("/api/v1/public/auth/login")) answers.push({ status: r.status(), retryAfter: r.headers()["retry-after"], at: Date.now() });
  });
  await page.goto(`${server.url}/en/sign-in`);
  await page.locator("h1", { hasText: "Sign in" }).waitFor();
  for (;;) {
    const before = answers.length;
    await signIn(page, "ada@example.test", "Wrong1Password");
    await page.locator("#sign-in-error:not([hidden])").waitFor();
    await page.waitForFunction((n) => document.querySelector("#sign-in button[type=submit]") && !document.querySelector("#sign-in button[type=submit]").disabled, before);
    if (answers.at(-1)?.status === 429) break;
    assert.ok(answers.length < 5, JSON.stringify(answers));
  }
  const last = answers.at(-1);
  const seconds = Number(last.retryAfter);
  assert.ok(seconds > 0, JSON.stringify(last));
  // The windows are fixed, so the time may be near: then it has seconds too.
  const parts = { hour: "2-digit", minute: "2-digit", ...(seconds < 120 ? { second: "2-digit" } : {}) };
  const format = (ms) => new Intl.DateTimeFormat("en", parts).format(new Date(ms + seconds * 1000));
  const shown = await page.locator("#sign-in-error").innerText();
  const expected = [0, 1000, 2000, 3000].map((late) => format(last.at + late)).map((time) => `Too many failed sign-ins for this account. Try again after ${time}.`);
  assert.ok(expected.some((e) => shown.startsWith(e)), `${shown} / ${expected}`);
  assert.deepEqual(await h.accessibilityViolations(page), []);
  await h.screenshot(page, "sign-in-throttled");
  await page.locator("#throttled-forgot").click();
  await page.locator("h1", { hasText: "Forgot password" }).waitFor();
});

test("typed input survives a language switch and the back button", async () => {
  const { page } = ui;
  await page.goto(`${server.url}/en/register`);
  await page.locator("#first_name").fill("Zofia");
  await page.locator("#email").fill("zofia@example.test");
  await page.locator("#password").fill("Abcdefghij1");
  await page.locator("#lang").selectOption("pl");
  await page.locator("h1", { hasText: "Zakładanie konta" }).waitFor();
  assert.equal(await page.locator("#first_name").inputValue(), "Zofia");
  assert.equal(await page.locator("#email").inputValue(), "zofia@example.test");
  assert.equal(await page.locator("#password").inputValue(), "Abcdefghij1");
  // The rule's ticks follow the carried-over password.
  assert.equal(await page.locator("#password-rule li.met").count(), 4);
  // Passwords stay out of the history entry.
  assert.equal(await page.evaluate(() => JSON.stringify(history.state).includes("Abcdefghij1")), false);
  assert.equal(await page.evaluate(() => history.state.drafts.register.email), "zofia@example.test");

  await page.goto(`${server.url}/en/sign-in`);
  await page.locator("#sign-in input[name=email]").fill("back@example.test");
  await page.locator("#nav-register").click();
  await page.locator("h1", { hasText: "Create an account" }).waitFor();
  await page.goBack();
  await page.locator("h1", { hasText: "Sign in" }).waitFor();
  assert.equal(await page.locator("#sign-in input[name=email]").inputValue(), "back@example.test");
  assert.deepEqual(ui.problems, []);
});
