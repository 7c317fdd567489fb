// Two-step sign-in and passkeys in Chromium: an authenticator app set up on the account page
// with a code computed here, and passkeys made by Chromium's virtual authenticator (DevTools
// WebAuthn domain: ctap2, internal transport, resident keys, user verification) used to sign in
// without a password, as the second factor, and refused once removed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

const password = "Analytical1Engine";
let db, relay, server, base;

before(async () => {
  db = h.createDatabase();
  relay = await h.startRelay();
  const port = await h.freePort();
  // A relying-party id must be a host name: the page is opened as localhost, not 127.0.0.1.
  base = `http://localhost:${port}`;
  server = await h.startServer(
    { ...db.env, ...h.mailEnv(relay, base), AUTH_MFA_KEY: "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0" },
    port,
  );
});
after(h.cleanUp);

// A verified account, through the API and the mailed link.
async function account(email) {
  const before = relay.count();
  const post = (path, body) =>
    fetch(`${server.url}/api/v1/public/auth/${path}`, { method: "POST", headers: { "Content-Type": "application/json", Origin: base }, body: JSON.stringify(body) });
  const r = await post("register", { first_name: "Ada", last_name: "Lovelace", email, password, confirm_password: password, lang: "en" });
  assert.equal(r.status, 201, await r.text());
  const token = new URL(h.linkIn(await relay.message(before + 1), "verify-email")).searchParams.get("token");
  assert.equal((await post("complete-registration", { token })).status, 201);
}

async function signInWithPassword(page, email) {
  await page.goto(`${base}/en/sign-in`);
  await page.locator("#email").fill(email);
  await page.locator("#password").fill(password);
  await page.locator("#sign-in button[type=submit]").click();
}

const heading = (page, text) => page.locator("h1", { hasText: text }).waitFor();

async function signOut(page) {
  await page.locator("#sign-out").click();
  await heading(page, "Sign in");
}

test("an authenticator app set up on the account page, then asked for at sign-in", async () => {
  const { page, problems } = await h.launch([base], { viewport: { width: 375, height: 800 } });
  await account("ada.totp@example.test");
  await signInWithPassword(page, "ada.totp@example.test");
  await heading(page, "My account");

  await page.locator("#totp-start").click();
  await page.locator("#current_password").fill(password);
  await page.locator("#totp-password button[type=submit]").click();
  const key = (await page.locator("#totp-secret").textContent()).trim();
  assert.match(key, /^[A-Z2-7]{32}$/);
  assert.ok(await page.locator("#totp-qr").evaluate((img) => img.complete && img.naturalWidth > 0), "the QR code is drawn");
  await page.locator("#code").fill("000000");
  await page.locator("#totp-confirm button[type=submit]").click();
  await page.locator("#totp-confirm-error", { hasText: "Invalid authentication code" }).waitFor();
  await page.locator("#code").fill(h.totp(key));
  await page.locator("#totp-confirm button[type=submit]").click();
  await page.locator("#recovery-codes li").nth(9).waitFor();
  const codes = await page.locator("#recovery-codes code").allTextContents();
  assert.equal(codes.length, 10);
  assert.deepEqual(await h.accessibilityViolations(page), [], "the recovery codes at 375 px");
  await h.screenshot(page, "mfa-recovery-codes-375");
  await page.locator("#codes-done").click();
  await page.locator("#totp-state", { hasText: "Recovery codes left: 10" }).waitFor();

  // The next sign-in stops at the second step; the code of the next step is not yet used.
  await signOut(page);
  await signInWithPassword(page, "ada.totp@example.test");
  await heading(page, "Two-step sign-in");
  assert.equal(await page.evaluate(() => document.cookie.includes("is_authenticated")), false);
  assert.deepEqual(await h.accessibilityViolations(page), [], "the second step at 375 px");
  await h.screenshot(page, "mfa-step-375");
  // Keyboard only: the code is typed into the focused field and sent with Enter.
  await page.locator("#code").focus();
  await page.keyboard.type(h.totp(key, 1));
  await page.keyboard.press("Enter");
  await heading(page, "My account");

  // A recovery code instead of the app.
  await signOut(page);
  await signInWithPassword(page, "ada.totp@example.test");
  await heading(page, "Two-step sign-in");
  await page.locator("#mfa-use-recovery").click();
  await page.locator("#recovery_code").fill(codes[0]);
  await page.locator("#mfa-recovery button[type=submit]").click();
  await heading(page, "My account");
  await page.locator("#totp-state", { hasText: "Recovery codes left: 9" }).waitFor();
  assert.deepEqual(problems, []);
});

test("a passkey added on the account page signs in without a password, is a second factor, and fails once removed", async () => {
  const { context, page, problems } = await h.launch([base]);
  const cdp = await context.newCDPSession(page);
  await cdp.send("WebAuthn.enable", { enableUI: false });
  const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
  });
  await account("ada.passkey@example.test");
  await signInWithPassword(page, "ada.passkey@example.test");
  await heading(page, "My account");

  await page.locator("#passkeys-none").waitFor();
  await page.locator("#passkey_name").fill("Laptop");
  await page.locator("#passkey-add button[type=submit]").click();
  await page.locator(".passkey-name", { hasText: "Laptop" }).waitFor();
  const { credentials } = await cdp.send("WebAuthn.getCredentials", { authenticatorId });
  assert.equal(credentials.length, 1);
  assert.equal(credentials[0].isResidentCredential, true);
  assert.equal(credentials[0].rpId, "localhost");

  // Signed out, the passkey alone signs in: no password typed.
  await signOut(page);
  await page.locator("#passkey-sign-in").click();
  await heading(page, "My account");
  assert.equal(credentials[0].signCount < (await cdp.send("WebAuthn.getCredentials", { authenticatorId })).credentials[0].signCount, true);

  // With a password, the passkey is the second factor.
  await signOut(page);
  await signInWithPassword(page, "ada.passkey@example.test");
  await heading(page, "Two-step sign-in");
  await page.locator("#mfa-passkey").click();
  await heading(page, "My account");

  // Renamed, then removed: the authenticator still holds it, the server no longer takes it.
  await page.getByRole("button", { name: "Rename: Laptop" }).click();
  await page.locator("[id^=rename-] input, input[id^=rename-]").first().fill("Work laptop");
  await page.locator("form[id^=rename-form-] button[type=submit]").click();
  await page.locator(".passkey-name", { hasText: "Work laptop" }).waitFor();
  await page.getByRole("button", { name: "Remove: Work laptop" }).click();
  await page.locator("#passkeys-none").waitFor();
  await signOut(page);
  await page.locator("#passkey-sign-in").click();
  await page.locator("#passkey-error", { hasText: "The passkey could not be verified" }).waitFor();
  await heading(page, "Sign in");
  // Without a second factor left, the password signs in directly.
  await signInWithPassword(page, "ada.passkey@example.test");
  await heading(page, "My account");
  assert.deepEqual(problems, []);
});
