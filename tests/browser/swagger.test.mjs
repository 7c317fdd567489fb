// The Swagger page from the server's local copy of Swagger UI, with every request to another
// host blocked: it must still list the API's operations, without a policy violation.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import * as h from "./harness.mjs";

after(h.cleanUp);

test("the Swagger page lists the operations with no other host reachable", async () => {
  const db = h.createDatabase();
  const server = await h.startServer(db.env);
  const { page, blocked, problems } = await h.launch([server.url]);
  const loaded = [];
  page.on("requestfinished", (r) => loaded.push(new URL(r.url()).pathname));
  await page.goto(`${server.url}/swagger`);
  await page.waitForURL(/\/swagger\/index\.html$/);
  await page.getByText("User login").waitFor();
  assert.ok((await page.locator(".opblock").count()) >= 8);
  assert.ok(loaded.includes("/swagger/ui/swagger-ui-bundle.js"), loaded.join(" "));
  assert.ok(loaded.includes("/openapi.json"));
  // Opening an operation still draws (React renders more of the page).
  await page.getByText("User login").click();
  await page.getByText("Try it out").waitFor();
  await h.screenshot(page, "swagger");
  assert.deepEqual(problems, []);
  // Nothing left the server's origin (the requests that tried are aborted and listed).
  assert.ok(blocked.every((u) => !u.startsWith(server.url)));
  if (blocked.length) console.log("blocked:", blocked.join(" "));
});

// "Try it out" on the page's own origin: the document's server entry (a development address)
// stays as served, the page calls the server it came from.
test("Try it out signs in and reads /me from the page's own origin", async () => {
  const db = h.createDatabase();
  const relay = await h.startRelay();
  const server = await h.startServer({ ...db.env, ...h.mailEnv(relay, "http://127.0.0.1:1") });
  const api = (path, body) =>
    fetch(`${server.url}/api/v1/public/auth/${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const email = "swagger@example.test";
  const password = "Swagger1Password";
  const before = relay.count();
  const reg = await api("register", { email, password, confirm_password: password, first_name: "Swa", last_name: "Gger" });
  assert.equal(reg.status, 201, await reg.text());
  const token = new URL(h.linkIn(await relay.message(before + 1), "verify-email")).searchParams.get("token");
  assert.equal((await api("complete-registration", { token })).status, 201);

  const served = await (await fetch(`${server.url}/openapi.json`)).json();
  assert.equal(served.servers[0].url, "http://localhost:3000");

  const { page, problems } = await h.launch([server.url]);
  const calls = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/")) calls.push(`${r.method()} ${r.url()}`);
  });
  await page.goto(`${server.url}/swagger/index.html`);
  assert.equal(await page.locator(".servers select option").first().textContent(), `${server.url} - This server`);

  // Opens an operation, presses "Try it out", optionally fills the body, runs it and returns
  // the status the page shows.
  const run = async (opblock, body) => {
    const op = page.locator(opblock);
    await op.locator(".opblock-summary").click();
    await op.locator("button.try-out__btn").click();
    if (body) await op.locator("textarea.body-param__text").fill(JSON.stringify(body));
    await op.locator("button.execute").click();
    const status = op.locator(".live-responses-table tbody tr.response .response-col_status").first();
    await status.waitFor();
    return (await status.textContent()).trim();
  };
  assert.equal(await run("#operations-Auth-login", { email, password }), "200");
  assert.equal(await run("#operations-Auth-getMe"), "200");
  await page.locator("#operations-Auth-getMe .live-responses-table .response-col_description pre").first().waitFor();
  assert.match(await page.locator("#operations-Auth-getMe .live-responses-table").textContent(), /swagger@example\.test/);
  await h.screenshot(page, "swagger-try-it-out");
  assert.deepEqual(calls, [`POST ${server.url}/api/v1/public/auth/login`, `GET ${server.url}/api/v1/public/auth/me`]);
  assert.deepEqual(problems, []);
});
