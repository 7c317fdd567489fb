// The account page's self-service sections in a real browser: a lost verification mail sent
// again (the new link works, the old one is refused), the profile, the password, the address
// by its mailed link, the sessions ("sign out everywhere else" ends another browser's), the
// activity, the data download and the deletion; each at 375 px wide, by keyboard, with labels.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

const password = "Analytical1Engine";
const newPassword = "Difference2Engine";
let db, relay, server, ui, other;

before(async () => {
  db = h.createDatabase();
  relay = await h.startRelay();
  const port = await h.freePort();
  server = await h.startServer({ ...db.env, ...h.mailEnv(relay, `http://127.0.0.1:${port}`) }, port);
  ui = await h.launch([server.url], { viewport: { width: 375, height: 740 } });
  other = await h.launch([server.url]);
});
after(h.cleanUp);

async function signIn(page, email, pass) {
  await page.goto(`${server.url}/en/sign-in`);
  await page.locator("#sign-in input[name=email]").fill(email);
  await page.locator("#sign-in input[name=password]").fill(pass);
  await page.locator("#sign-in button[type=submit]").click();
}

async function accountPage(page) {
  await page.waitForURL(/\/en\/account$/);
  await page.locator("#account-self-sessions #session-list").waitFor();
}

test("a lost verification mail: send the link again, the new link works, the old one not", async () => {
  const { page } = ui;
  const oldLink = await h.registerByApi(server, relay, { email: "lost@example.test", password });
  // The registration's mail went out a minute ago, as far as the spacing is concerned.
  db.sql("UPDATE orbo_customers SET email_verification_expires = NOW(3) + INTERVAL 23 HOUR WHERE email = 'lost@example.test'");
  await signIn(page, "lost@example.test", password);
  const before = relay.count();
  await page.locator("#resend-verification").waitFor();
  // By keyboard: the button takes the focus and Enter presses it.
  await page.locator("#resend-verification").focus();
  await page.keyboard.press("Enter");
  await page.locator("#resend-status").filter({ hasText: /waiting for verification|new link/i }).waitFor();
  const mail = await relay.message(before + 1);
  assert.deepEqual(mail.rcpt_tos, ["lost@example.test"]);
  const newLink = h.linkIn(mail, "verify-email");
  assert.notEqual(newLink, oldLink);
  await h.screenshot(page, "resend-verification");

  await page.goto(oldLink);
  await page.locator(".notice.error").waitFor();
  assert.match(await page.locator(".notice.error").textContent(), /invalid|not valid/i);
  await page.goto(newLink);
  await accountPage(page);
  assert.deepEqual(await h.accessibilityViolations(page), [], "the account page at 375 px");
  // Nothing is wider than the screen.
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 375);
  await h.screenshot(page, "account-self-service");
});

test("profile, password and sessions: edits saved, other sessions signed out", async () => {
  const { page } = ui;
  // Signed in as the account of the first test, on this browser; a second browser too.
  await signIn(other.page, "lost@example.test", password);
  await accountPage(other.page);
  await page.goto(`${server.url}/en/account`);
  await accountPage(page);
  await page.locator("#profile_first_name").fill("Augusta");
  await page.locator("#profile_lang").selectOption("pl");
  await page.locator("#profile button[type=submit]").click();
  await page.locator("#account-name").filter({ hasText: "Augusta" }).waitFor();
  assert.equal(db.sql("SELECT CONCAT(first_name, '/', lang) FROM orbo_customers WHERE email = 'lost@example.test'").trim(), "Augusta/pl");

  // Two sessions listed, this one marked; "sign out everywhere else" ends the other browser's.
  // The profile's save draws the sections again: wait for the list to be filled.
  await page.waitForFunction(() => document.querySelectorAll("#session-list li").length === 2);
  assert.equal(await page.locator("#session-list li.current").count(), 1);
  await page.locator("#sign-out-others").click();
  await page.locator("#sessions-status .notice").waitFor();
  // The list is drawn again after the notice: wait for the one session left.
  await page.waitForFunction(() => document.querySelectorAll("#session-list li").length === 1);
  assert.equal(await page.locator("#session-list li.current").count(), 1);
  const refreshed = await other.page.evaluate(async () => (await fetch("/api/v1/public/auth/refresh", { method: "POST" })).status);
  assert.equal(refreshed, 401);

  // The password: a wrong current one is refused with the API's words, then the change works.
  await page.locator("#pw_current").fill("Wrong1Password");
  await page.locator("#pw_new").fill(newPassword);
  await page.locator("#pw_confirm").fill(newPassword);
  await page.locator("#change-password button[type=submit]").click();
  await page.locator("#change-password .error:not([hidden])").waitFor();
  await page.locator("#pw_current").fill(password);
  await page.locator("#pw_new").fill(newPassword);
  await page.locator("#pw_confirm").fill(newPassword);
  await page.locator("#change-password button[type=submit]").click();
  await page.locator("#password-status .notice").waitFor();
  // Still signed in here: the answer brought a new pair.
  await page.reload();
  await accountPage(page);
  const types = await page.locator("#event-list li").evaluateAll((items) => items.map((li) => li.dataset.type));
  assert.ok(types.includes("password_changed"), types.join(" "));
  assert.ok(types.includes("other_sessions_ended"), types.join(" "));
});

test("the address changes by the link mailed to it; the data downloads; the account deletes", async () => {
  const { page } = ui;
  await page.goto(`${server.url}/en/account`);
  await accountPage(page);
  const before = relay.count();
  await page.locator("#new_email").fill("moved@example.test");
  await page.locator("#email_current_password").fill(newPassword);
  await page.locator("#change-email button[type=submit]").click();
  await page.locator("#email-status .notice").waitFor();
  // The password-changed notice of the test before may arrive first.
  let mail;
  for (let n = before + 1; ; n++) {
    mail = await relay.message(n);
    if (mail.rcpt_tos.includes("moved@example.test")) break;
  }
  // In the account's language, Polish since the profile test.
  const link = h.linkIn(mail, "confirm-email");
  assert.match(link, /\/pl\/confirm-email\?token=/);
  await page.goto(link);
  await page.waitForURL(/\/pl\/sign-in$/);
  assert.match(await page.locator(".notice").textContent(), /zmieniony/i);
  assert.equal(db.sql("SELECT COUNT(*) FROM orbo_customers WHERE email = 'moved@example.test'").trim(), "1");
  await page.goto(link);
  await page.locator(".notice.error").waitFor(); // used once

  await signIn(page, "moved@example.test", newPassword);
  await accountPage(page);
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#download-data").click()]);
  assert.equal(download.suggestedFilename(), "account.json");
  const doc = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
  assert.equal(doc.profile.email, "moved@example.test");
  assert.ok(Array.isArray(doc.events) && doc.events.length > 0);

  // Deleting needs the typed word.
  await page.locator("#delete_confirm").fill("delete");
  await page.locator("#delete_password").fill(newPassword);
  await page.locator("#delete-account button[type=submit]").click();
  await page.locator("#delete_confirm-error:not([hidden])").waitFor();
  assert.equal(db.sql("SELECT COUNT(*) FROM orbo_customers WHERE email = 'moved@example.test'").trim(), "1");
  await page.locator("#delete_confirm").fill("DELETE");
  await page.locator("#delete-account button[type=submit]").click();
  await page.waitForURL(/\/en\/sign-in$/);
  assert.match(await page.locator(".notice").textContent(), /deleted/i);
  assert.equal(db.sql("SELECT COUNT(*) FROM orbo_customers WHERE email = 'moved@example.test'").trim(), "0");
  assert.deepEqual(ui.problems, []);
});
