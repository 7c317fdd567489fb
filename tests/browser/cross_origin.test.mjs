// The front end on another origin than the API (APP_BASE_URL on another port): the mailed links
// open the front end's origin, the API is called across origins (CORS), the session travels as
// a bearer token, and the language as the lang_id query parameter.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFrontServer } from "./front_server.mjs";
import * as h from "./harness.mjs";

const password = "Cross0riginPass";
let relay, server, front, frontServer, ui;

before(async () => {
  const db = h.createDatabase();
  relay = await h.startRelay();
  const frontPort = await h.freePort();
  front = `http://127.0.0.1:${frontPort}`;
  server = await h.startServer({ ...db.env, ...h.mailEnv(relay, front) });
  frontServer = await startFrontServer(frontPort, server.url);
  ui = await h.launch([front, server.url]);
});
after(async () => {
  await h.cleanUp();
  frontServer?.closeAllConnections();
  await new Promise((r) => (frontServer ? frontServer.close(r) : r()));
});

test("sign-up, sign-out, sign-in and a Polish error with the front end on another origin", async () => {
  const { page } = ui;
  const apiCalls = [];
  page.on("request", (r) => r.url().startsWith(server.url) && apiCalls.push(r));
  await page.goto(`${front}/`);
  await page.waitForURL(`${front}/en/sign-in`);
  await page.locator("#nav-register").click();
  await page.locator("#register input[name=first_name]").fill("Katherine");
  await page.locator("#register input[name=last_name]").fill("Johnson");
  await page.locator("#register input[name=email]").fill("katherine@example.test");
  await page.locator("#register input[name=password]").fill(password);
  await page.locator("#register input[name=confirm_password]").fill(password);
  await page.locator("#register button[type=submit]").click();
  await page.locator("#check-mail-address").waitFor();

  const link = h.linkIn(await relay.message(1), "verify-email");
  assert.ok(link.startsWith(`${front}/en/verify-email?token=`), link);
  await page.goto(link);
  await page.waitForURL(`${front}/en/account`);
  assert.equal(await page.locator("#account-name").textContent(), "Katherine Johnson");
  // The session is a bearer token: no cookie crosses origins.
  const me = apiCalls.find((r) => r.url().includes("/auth/me"));
  assert.match((await me.allHeaders()).authorization ?? "", /^Bearer [\w-]+\.[\w-]+\.[\w-]+$/);
  await h.screenshot(page, "cross-origin-account");

  await page.locator("#sign-out").click();
  await page.waitForURL(`${front}/en/sign-in`);
  await page.goto(`${front}/en/account`);
  await page.waitForURL(`${front}/en/sign-in`);

  await page.locator("#lang").selectOption("pl");
  await page.waitForURL(`${front}/pl/sign-in`);
  await page.locator("#sign-in input[name=email]").fill("katherine@example.test");
  await page.locator("#sign-in input[name=password]").fill("Wrong1Password");
  await page.locator("#sign-in button[type=submit]").click();
  const error = page.locator("#sign-in .error:not([hidden])");
  await error.waitFor();
  assert.equal(await error.textContent(), "Nieprawidłowy adres e-mail lub hasło");

  await page.locator("#sign-in input[name=password]").fill(password);
  await page.locator("#sign-in button[type=submit]").click();
  await page.waitForURL(`${front}/pl/account`);
  assert.equal(await page.locator("h1").textContent(), "Moje konto");
  assert.equal(await page.locator("#account-name").textContent(), "Katherine Johnson");
  assert.deepEqual(ui.problems, []);
  assert.deepEqual(ui.blocked, []);
});
