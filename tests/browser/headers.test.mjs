// The protection headers that pages and API answers carry, and that the answers keep the
// status, body and headers they had without them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

let db, dev, prod;
before(async () => {
  db = h.createDatabase();
  dev = await h.startServer({ ...db.env, APP_ENVIRONMENT: "development" });
  prod = await h.startServer({ ...db.env, APP_ENVIRONMENT: "production" });
});
after(h.cleanUp);

const get = (server, path, init) => fetch(`${server.url}${path}`, { redirect: "manual", ...init });

test("pages carry the policy, framing, sniffing and referrer headers; HSTS only in production", async () => {
  for (const path of ["/", "/en/verify-email?token=abc", "/swagger/index.html"]) {
    for (const [server, production] of [[dev, false], [prod, true]]) {
      const r = await get(server, path);
      const where = `${path} production=${production}`;
      assert.equal(r.status, 200, where);
      const csp = r.headers.get("content-security-policy") ?? "";
      assert.match(csp, /(^|; )default-src 'none'(;|$)/, where);
      assert.match(csp, /(^|; )script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')?(;|$)/, where);
      assert.match(csp, /(^|; )connect-src 'self'(;|$)/, where);
      assert.match(csp, /(^|; )frame-ancestors 'none'(;|$)/, where);
      assert.doesNotMatch(csp, /unsafe|\*|https?:/, where);
      assert.equal(r.headers.get("x-frame-options"), "DENY", where);
      assert.equal(r.headers.get("x-content-type-options"), "nosniff", where);
      assert.equal(r.headers.get("referrer-policy"), "strict-origin-when-cross-origin", where);
      assert.equal(r.headers.get("strict-transport-security") !== null, production, where);
    }
  }
});

test("JSON answers get nosniff and keep status, body and named headers", async () => {
  const cases = [
    ["GET", "/health", 200, '{"app":"Brevalo","status":"ok","version":"1.0.0"}', "application/json; charset=utf-8"],
    ["GET", "/openapi.json", 200, null, "application/json"],
    ["POST", "/nowhere", 405, '{"error":"Method Not Allowed"}', "application/json; charset=utf-8", "error.err_method_not_allowed"],
    ["GET", "/api/v1/public/auth/me", 401, '{"error":"authorization token required"}', "application/json; charset=utf-8", "error.err_authorization_token_required"],
    ["POST", "/api/v1/public/auth/login", 400, null, "application/json; charset=utf-8", "error.err_invalid_body"],
  ];
  for (const [method, path, status, body, type, key = null] of cases) {
    const r = await get(dev, path, { method });
    const where = `${method} ${path}`;
    assert.equal(r.status, status, where);
    assert.equal(r.headers.get("content-type"), type, where);
    assert.equal(r.headers.get("x-content-type-options"), "nosniff", where);
    assert.equal(r.headers.get("content-security-policy"), null, where);
    assert.equal(r.headers.get("access-control-allow-origin"), "*", where);
    assert.equal(r.headers.get("referrer-policy"), "strict-origin-when-cross-origin", where);
    assert.equal(r.headers.get("x-error-code"), key, where);
    if (body !== null) assert.equal(await r.text(), body, where);
  }
  const redirect = await get(dev, "/swagger");
  assert.equal(redirect.status, 302);
  assert.equal(redirect.headers.get("location"), "/swagger/index.html");
  const preflight = await get(dev, "/api/v1/public/auth/login", { method: "OPTIONS" });
  assert.equal(preflight.status, 200);
  assert.equal(await preflight.text(), "OK");
});
