// The portal when the server or its database does not answer: the visitor reads the front
// end's own texts in the page's language (never a bare key), waits a bounded time, and may try
// again, which works once the database is back.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

let db;
before(() => {
  db = h.createDatabase();
});
after(h.cleanUp);

// A TCP relay in front of the run's MariaDB that can be switched: "forward", "refuse" (nothing
// listens) or "hang" (connections are taken and never answered).
async function databaseRelay(target) {
  const port = await h.freePort();
  const sockets = new Set();
  let server = null;
  const track = (s) => (sockets.add(s), s.on("close", () => sockets.delete(s)), s.on("error", () => {}));
  const listen = (mode) =>
    new Promise((resolve) => {
      server = net.createServer((client) => {
        track(client);
        if (mode === "hang") return;
        const upstream = track(net.connect(target, "127.0.0.1"));
        client.pipe(upstream).pipe(client);
        client.on("close", () => upstream.destroy());
        upstream.on("close", () => client.destroy());
      });
      server.listen(port, "127.0.0.1", resolve);
    });
  const stop = async () => {
    for (const s of sockets) s.destroy();
    if (server) await new Promise((resolve) => server.close(resolve));
    server = null;
  };
  const relay = {
    port,
    async set(mode) {
      await stop();
      if (mode !== "refuse") await listen(mode);
    },
  };
  await relay.set("forward");
  return { ...relay, stop };
}

const bareKey = /\b(error\.err_|message_nok|message_ok|translations_not_loaded)/;

test("a database that is down when the server starts: the front end's texts, in the page's language, and a retry", async () => {
  const closed = await h.freePort();
  const server = await h.startServer({ ...db.env, DB_PORT: String(closed) });
  const ui = await h.launch([server.url], { viewport: { width: 1280, height: 800 } });
  const { page } = ui;
  const cases = [
    ["pl", "/pl/sign-in", "Portal jest niedostępny", "Spróbuj ponownie"],
    ["en", "/en/register", "The portal is not available", "Try again"],
  ];
  for (const [lang, path, title, retry] of cases) {
    for (const width of [1280, 375]) {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(`${server.url}${path}`);
      await page.locator("h1", { hasText: title }).waitFor();
      assert.equal(await page.locator("#retry").textContent(), retry);
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      const text = await page.locator("body").innerText();
      assert.doesNotMatch(text, bareKey);
      assert.deepEqual(await h.accessibilityViolations(page), [], `${lang} ${width}`);
      await h.screenshot(page, `unavailable-${lang}-${width}`);
    }
  }
  // Trying again asks the server again, and says so again.
  const asked = [];
  page.on("request", (r) => asked.push(new URL(r.url()).pathname));
  await page.locator("#retry").click();
  await page.locator("h1", { hasText: "The portal is not available" }).waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");
  assert.ok(asked.includes("/api/v1/langs"), asked.join(" "));
  assert.deepEqual(ui.problems, []);
});

test("a database that hangs, then goes away, then comes back: a bounded wait, then the retry works", async () => {
  const fixture = Number(db.env.DB_PORT);
  const relay = await databaseRelay(fixture);
  h.registerCleanUp(relay.stop);
  const mail = await h.startRelay();
  const port = await h.freePort();
  const server = await h.startServer({ ...db.env, ...h.mailEnv(mail, `http://127.0.0.1:${port}`), DB_PORT: String(relay.port) }, port);
  const ui = await h.launch([server.url], { viewport: { width: 1280, height: 800 } });
  const { page } = ui;
  await page.goto(`${server.url}/en/sign-in`);
  await page.locator("h1", { hasText: "Sign in" }).waitFor();

  // Statements that never come back: the page stops waiting on its own and offers a retry.
  await relay.set("hang");
  await page.goto(`${server.url}/pl/sign-in`);
  await page.locator("#retry").waitFor({ timeout: 20000 });
  assert.doesNotMatch(await page.locator("body").innerText(), bareKey);
  assert.equal(await page.locator("h1").textContent(), "Portal jest niedostępny");

  // Nothing listens: the server's answers come, and say what they say without a bare key.
  await relay.set("refuse");
  await page.locator("#retry").click();
  await page.locator("#retry").waitFor({ timeout: 20000 });
  assert.doesNotMatch(await page.locator("body").innerText(), bareKey);

  // Back: the retry draws the page the address names.
  await relay.set("forward");
  await page.locator("#retry").click();
  await page.locator("h1", { hasText: "Logowanie" }).waitFor({ timeout: 20000 });
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");

  // Signed in, the account page meets the database gone, and tries again once it is back.
  await page.goto(await h.registerByApi(server, mail, { email: "retry@example.test", password: "Analytical1Engine", lang: "pl" }));
  await page.locator("#account-name").waitFor();
  await relay.set("refuse");
  await page.locator("#nav-account").click();
  await page.locator("#view .notice.error").waitFor({ timeout: 30000 });
  assert.doesNotMatch(await page.locator("body").innerText(), bareKey);
  assert.equal(await page.locator("#nav-sign-out").count(), 1); // still signed in
  await h.screenshot(page, "account-database-gone");
  await relay.set("forward");
  await page.locator("#retry").click();
  await page.locator("#account-name").waitFor({ timeout: 20000 });
  assert.deepEqual(ui.problems, []);
});
