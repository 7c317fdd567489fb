// A plain HTML form on the server's own page, posted by Chromium to the sign-in endpoint: the
// cross-site guard takes it as the server's own, whatever referrer policy the page has, and
// still refuses the same form on another origin.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";
import { startFrontServer } from "./front_server.mjs";

let db, server, front, otherUrl, ui;
before(async () => {
  db = h.createDatabase();
  server = await h.startServer(db.env);
  const port = await h.freePort();
  front = await startFrontServer(port, server.url);
  // Another site altogether: localhost is not the same site as 127.0.0.1.
  otherUrl = `http://localhost:${port}`;
  ui = await h.launch([server.url, otherUrl]);
});
after(async () => {
  front?.closeAllConnections();
  await new Promise((r) => (front ? front.close(r) : r()));
  await h.cleanUp();
});

const loginUrl = () => `${server.url}/api/v1/public/auth/login`;

// The headers Chromium really sent with each POST to the sign-in endpoint (Sec-Fetch-* and
// Origin are added below what Playwright's request object shows), from the DevTools protocol.
async function watchSentHeaders(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const posts = new Set();
  const sent = [];
  cdp.on("Network.requestWillBeSent", (e) => {
    if (e.request.url === loginUrl() && e.request.method === "POST") posts.add(e.requestId);
  });
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
    const lower = Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v]));
    if (posts.has(e.requestId) || lower[":path"] === "/api/v1/public/auth/login") sent.push(lower);
  });
  return sent;
}

// Puts a form posting to the sign-in endpoint on the current page (after a <meta> referrer
// policy when given), submits it, and returns the answer with the headers Chromium sent.
async function postForm(page, sent, policy) {
  const before = sent.length;
  const answer = page.waitForResponse((r) => r.url() === loginUrl() && r.request().method() === "POST");
  await page.evaluate(
    ({ action, policy }) => {
      if (policy) {
        const meta = document.createElement("meta");
        meta.name = "referrer";
        meta.content = policy;
        document.head.append(meta);
      }
      const form = document.createElement("form");
      form.method = "post";
      form.action = action;
      for (const [name, value] of [["email", "nobody@example.test"], ["password", "Wrong-password-1"]]) {
        const input = document.createElement("input");
        input.name = name;
        input.value = value;
        form.append(input);
      }
      const submit = document.createElement("button");
      submit.type = "submit";
      form.append(submit);
      document.body.append(form);
      submit.click();
    },
    { action: loginUrl(), policy },
  );
  const r = await answer;
  const body = await r.text();
  const until = Date.now() + 5000;
  while (sent.length === before && Date.now() < until) await new Promise((ok) => setTimeout(ok, 20));
  return { status: r.status(), sent: sent[sent.length - 1] ?? {}, body };
}

test("a form on the server's own page reaches the sign-in handler", async () => {
  const { page } = ui;
  const sent = await watchSentHeaders(page);
  for (const policy of [null, "no-referrer"]) {
    await page.goto(`${server.url}/en/sign-in`);
    const r = await postForm(page, sent, policy);
    const where = `page policy ${policy ?? "(the server's)"}`;
    assert.equal(r.sent["sec-fetch-site"], "same-origin", where);
    // The server's own policy lets its origin show; under no-referrer Chromium sends "null".
    assert.equal(r.sent.origin, policy ? "null" : server.url, where);
    // Past the guard: the handler's answer to unknown credentials, not the guard's 403.
    assert.equal(r.status, 401, `${where}: ${r.body}`);
    assert.match(r.body, /"error":/);
  }
  await h.screenshot(page, "form-post-own-page");
});

test("the same form on another origin is refused", async () => {
  const { page } = ui;
  const sent = await watchSentHeaders(page);
  for (const policy of [null, "no-referrer"]) {
    await page.goto(`${otherUrl}/`);
    const r = await postForm(page, sent, policy);
    assert.equal(r.sent["sec-fetch-site"], "cross-site", `page policy ${policy}`);
    assert.equal(r.status, 403, r.body);
  }
});
