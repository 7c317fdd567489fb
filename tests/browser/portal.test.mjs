// The portal in a real browser with the front end on the server's own origin: sign-up by the
// mailed link, password reset by the mailed link, the API's error in the chosen language, and a
// session whose access token runs out while the user keeps working.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

const password = "Analytical1Engine";
let db, relay, server, ui;

before(async () => {
  db = h.createDatabase();
  relay = await h.startRelay();
  const port = await h.freePort();
  server = await h.startServer({ ...db.env, ...h.mailEnv(relay, `http://127.0.0.1:${port}`) }, port);
  ui = await h.launch([server.url]);
});
after(h.cleanUp);

// The text of a form's error region once the answer has been shown.
async function errorOf(page, form) {
  const el = page.locator(`#${form} .error:not([hidden])`);
  await el.waitFor();
  return el.textContent();
}

async function signIn(page, email, pass) {
  await page.locator("#sign-in input[name=email]").fill(email);
  await page.locator("#sign-in input[name=password]").fill(pass);
  await page.locator("#sign-in button[type=submit]").click();
}

async function registerInBrowser(page, first, last, email) {
  await page.locator("#nav-register").click();
  await page.locator("#register input[name=first_name]").fill(first);
  await page.locator("#register input[name=last_name]").fill(last);
  await page.locator("#register input[name=email]").fill(email);
  await page.locator("#register input[name=password]").fill(password);
  await page.locator("#register input[name=confirm_password]").fill(password);
  await page.locator("#register button[type=submit]").click();
  await page.locator("#check-mail-address").waitFor();
}

test("sign-up: register, the mail arrives, its link signs in, sign out, sign in again", async () => {
  const { page } = ui;
  await page.goto(`${server.url}/`);
  await page.waitForURL(/\/en\/sign-in$/);
  // The password rule comes from the settings document.
  await page.locator("#nav-register").click();
  assert.deepEqual(await page.locator("#password-rule li").allTextContents(), [
    "at least 10 characters",
    "a lower-case letter",
    "an upper-case letter",
    "a digit",
  ]);
  await page.goto(`${server.url}/en/sign-in`);

  const before = relay.count();
  await registerInBrowser(page, "Ada", "Lovelace <b>&</b>", "ada@example.test");
  assert.match(await page.locator("#check-mail-address").textContent(), /ada@example\.test/);
  await h.screenshot(page, "check-mail");

  const mail = await relay.message(before + 1);
  assert.deepEqual(mail.rcpt_tos, ["ada@example.test"]);
  const link = h.linkIn(mail, "verify-email");
  assert.ok(link.startsWith(`${server.url}/en/verify-email?token=`), link);

  await page.goto(link);
  await page.waitForURL(/\/en\/account$/); // the token has left the address bar
  // Markup in a name stays text.
  assert.equal(await page.locator("#account-name").textContent(), "Ada Lovelace <b>&</b>");
  assert.equal(await page.locator("#account-name b").count(), 0);
  assert.equal(await page.locator("#account-email").textContent(), "ada@example.test");
  await h.screenshot(page, "account");

  await page.locator("#sign-out").click();
  await page.waitForURL(/\/en\/sign-in$/);
  assert.equal(await page.locator(".notice").textContent(), "Logged out successfully.");
  await page.goto(`${server.url}/en/account`);
  await page.waitForURL(/\/en\/sign-in$/);

  await signIn(page, "ada@example.test", password);
  await page.waitForURL(/\/en\/account$/);
  assert.equal(await page.locator("#account-name").textContent(), "Ada Lovelace <b>&</b>");
  await page.locator("#nav-sign-out").click();
  await page.waitForURL(/\/en\/sign-in$/);
  assert.deepEqual(ui.problems, []);
});

test("forgot password: the mailed link sets a new password, which then signs in", async () => {
  const { page } = ui;
  const email = "grace@example.test";
  await page.goto(`${server.url}/en/sign-in`);
  await registerInBrowser(page, "Grace", "Hopper", email);
  await page.goto(h.linkIn(await relay.message(relay.count()), "verify-email"));
  await page.locator("#account-name").waitFor();
  await page.locator("#sign-out").click();
  await page.waitForURL(/\/en\/sign-in$/);

  const before = relay.count();
  await page.getByRole("link", { name: "Forgot your password?" }).click();
  await page.locator("#forgot-password input[name=email]").fill(email);
  await page.locator("#forgot-password button[type=submit]").click();
  await page.locator("#check-mail-address").waitFor();
  assert.equal(await page.locator(".notice").textContent(), "If an account with this email exists, a password reset link has been sent.");

  const link = h.linkIn(await relay.message(before + 1), "reset-password");
  await page.goto(link);
  const fresh = "Difference2Engine";
  // The front end checks the two entries and the rule before sending anything.
  await page.locator("#reset-password input[name=password]").fill(fresh);
  await page.locator("#reset-password input[name=confirm_password]").fill(`${fresh}x`);
  await page.locator("#reset-password button[type=submit]").click();
  // The second entry's own error, tied to it.
  await page.locator("#confirm_password[aria-invalid=true]").waitFor();
  assert.equal(await page.locator("#confirm_password-error").textContent(), "The two passwords differ.");
  assert.match(await page.locator("#confirm_password").getAttribute("aria-describedby"), /(^| )confirm_password-error( |$)/);
  await page.locator("#reset-password input[name=confirm_password]").fill(fresh);
  await page.locator("#reset-password button[type=submit]").click();
  await page.waitForURL(/\/en\/sign-in$/);
  assert.equal(await page.locator(".notice").textContent(), "Your password has been reset successfully.");
  await h.screenshot(page, "password-reset");

  // The same link a second time: the API's own words.
  await page.goto(link);
  await page.locator("#reset-password input[name=password]").fill("Another3Password");
  await page.locator("#reset-password input[name=confirm_password]").fill("Another3Password");
  await page.locator("#reset-password button[type=submit]").click();
  assert.equal(await errorOf(page, "reset-password"), "Invalid reset token");

  await page.goto(`${server.url}/en/sign-in`);
  await signIn(page, email, password);
  assert.equal(await errorOf(page, "sign-in"), "Invalid email or password");
  await signIn(page, email, fresh);
  await page.waitForURL(/\/en\/account$/);
  assert.equal(await page.locator("#account-name").textContent(), "Grace Hopper");
  await page.locator("#sign-out").click();
  await page.waitForURL(/\/en\/sign-in$/);
});

test("a wrong password after switching to Polish shows the API's Polish message", async () => {
  const { page, context } = ui;
  await page.goto(`${server.url}/en/sign-in`);
  await page.locator("#lang").selectOption("pl");
  await page.waitForURL(/\/pl\/sign-in$/);
  assert.equal(await page.locator("h1").textContent(), "Logowanie");
  const cookie = (await context.cookies(server.url)).find((c) => c.name === "lang_id");
  assert.equal(cookie?.value, "2");

  await signIn(page, "ada@example.test", "Wrong1Password");
  const shown = await errorOf(page, "sign-in");
  // The text the API sends for this error in Polish, as seeded.
  const seeded = db.sql("SELECT t.data FROM orbo_translations t JOIN orbo_components c ON c.id = t.component_id JOIN orbo_scopes s ON s.id = t.scope_id WHERE s.name = 'Backend' AND c.name = 'error' AND t.`key` = 'err_invalid_credentials' AND t.lang_id = 2").trim();
  assert.equal(shown, seeded);
  assert.equal(shown, "Nieprawidłowy adres e-mail lub hasło");
  await h.screenshot(page, "wrong-password-pl");

  await page.locator("#lang").selectOption("en");
  await page.waitForURL(/\/en\/sign-in$/);
  assert.deepEqual(ui.problems, []);
  assert.deepEqual(ui.blocked, []);
});

test("an access token that runs out is renewed through /refresh without the user noticing", async () => {
  // A server whose access tokens live two seconds, on the same database and relay.
  const port = await h.freePort();
  const quick = await h.startServer({ ...db.env, ...h.mailEnv(relay, `http://127.0.0.1:${port}`), AUTH_JWT_EXPIRATION: "2" }, port);
  const b = await h.launch([quick.url]);
  const { page } = b;
  await page.goto(`${quick.url}/en/sign-in`);
  await signIn(page, "ada@example.test", password);
  await page.waitForURL(/\/en\/account$/);
  await page.locator("#account-name").waitFor();
  // Every section has had its answers before the recording starts.
  await page.waitForFunction(() => !document.querySelector("#view [aria-busy]"));

  const calls = [];
  page.on("response", (r) => calls.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`));
  await new Promise((r) => setTimeout(r, 3000));
  await page.locator("#nav-account").click();
  await page.locator("#account-name").waitFor();
  await page.waitForFunction(() => !document.querySelector("#view [aria-busy]"));
  assert.equal(await page.locator("#account-name").textContent(), "Ada Lovelace <b>&</b>");
  assert.match(page.url(), /\/en\/account$/);
  const api = calls.filter((c) => c.includes("/api/"));
  assert.deepEqual(api.slice(0, 3), ["GET /api/v1/public/auth/me 401", "POST /api/v1/public/auth/refresh 200", "GET /api/v1/public/auth/me 200"]);
  // The account page's sections ask after /me, with the renewed token.
  assert.deepEqual(api.slice(3).filter((c) => !c.endsWith(" 200")), [], api.join("\n"));
  await h.screenshot(page, "session-refreshed");
  assert.deepEqual(b.problems, []);
});
