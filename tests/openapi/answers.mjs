// Real answers against the API document: every operation of app/api/openapi.json is called
// on the server binary (with the browser tests' harness: a fresh database of the run's MariaDB,
// the recording SMTP relay), and each answer's status must be one the operation declares, its
// JSON body must match the declared schema and its declared required headers must be there.
// Usage (from run.sh): node answers.mjs <openapi.json>
import { readFile } from "node:fs/promises";
import SwaggerParser from "@apidevtools/swagger-parser";
import Ajv from "ajv";
import * as h from "../browser/harness.mjs";

const file = process.argv[2];
const doc = await SwaggerParser.dereference(JSON.parse(await readFile(file, "utf8")));
const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });

const failures = [];
const checked = new Set();

// The operation of the document for a method and a request path (query left out).
function operationOf(method, path) {
  const op = doc.paths[path.split("?")[0]]?.[method.toLowerCase()];
  if (!op) throw new Error(`the document has no ${method} ${path}`);
  return op;
}

// Calls the server and checks the answer against the document.
// as: the method of the documented operation whose answers a request of another method is
// checked against (a 405); template: the documented path of a path with parameters.
async function call(server, method, path, { headers = {}, body, expect, as, template } = {}) {
  const op = operationOf(as ?? method, template ?? path);
  const init = { method, headers: { ...headers }, redirect: "manual" };
  if (body !== undefined) {
    init.body = typeof body === "string" ? body : JSON.stringify(body);
    init.headers["Content-Type"] ??= "application/json";
  }
  const r = await fetch(`${server.url}${path}`, init);
  const text = await r.text();
  const where = `${method} ${path} (${op.operationId}) ${r.status}`;
  if (expect !== undefined && r.status !== expect) failures.push(`${where}: want status ${expect}: ${text.slice(0, 200)}`);
  const declared = op.responses[String(r.status)];
  if (!declared) {
    failures.push(`${where}: status not declared (declared: ${Object.keys(op.responses).join(" ")})`);
    return { status: r.status, headers: r.headers, text };
  }
  for (const [name, header] of Object.entries(declared.headers ?? {})) {
    if (header.required && !r.headers.has(name)) failures.push(`${where}: header ${name} missing`);
  }
  const type = (r.headers.get("content-type") ?? "").split(";")[0];
  const content = declared.content ?? {};
  if (text.length > 0 && !(type in content)) {
    failures.push(`${where}: content type ${type} not declared (${Object.keys(content).join(" ") || "none"})`);
  } else if (type === "application/json" && content[type]?.schema) {
    const validate = ajv.compile(content[type].schema);
    if (!validate(JSON.parse(text))) failures.push(`${where}: body ${text.slice(0, 300)}: ${ajv.errorsText(validate.errors)}`);
  }
  checked.add(op.operationId);
  return { status: r.status, headers: r.headers, text, json: type === "application/json" ? JSON.parse(text) : null };
}

try {
  const db = h.createDatabase();
  const relay = await h.startRelay();
  const server = await h.startServer({
    ...db.env,
    ...h.mailEnv(relay, "http://127.0.0.1:1"),
    OAUTH_GOOGLE_CLIENT_ID: "client.apps.example",
    OAUTH_GOOGLE_REDIRECT_URL: "http://127.0.0.1:1/api/v1/public/auth/google/callback",
    AUTH_THROTTLE_ACCOUNT_FAILURES: "2",
    AUTH_MFA_KEY: "5".repeat(64),
  });
  const email = "doc@example.test";
  const password = "Document1Check";
  const tokenOf = async (n, kind) => new URL(h.linkIn(await relay.message(n), kind)).searchParams.get("token");

  await call(server, "GET", "/health", { expect: 200 });
  await call(server, "GET", "/api/v1/langs", { expect: 200 });
  await call(server, "GET", "/api/v1/translations", { expect: 200 });
  await call(server, "GET", "/api/v1/translations?lang_id=2&scope=Backend&components=error", { expect: 200 });
  await call(server, "GET", "/api/v1/translations/reload", { expect: 200 });
  await call(server, "GET", "/api/v1/settings", { expect: 200 });

  // An account: registered, refused before verification, verified by the mailed link.
  await call(server, "POST", "/api/v1/public/auth/register", { body: { email }, expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/register", { body: { email, password, confirm_password: password, first_name: "Doc", last_name: "Check" }, expect: 201 });
  await call(server, "POST", "/api/v1/public/auth/login", { body: { email, password }, expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/complete-registration", { body: { token: "0".repeat(64) }, expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/complete-registration", { body: { token: await tokenOf(1, "verify-email") }, expect: 201 });
  await call(server, "POST", "/api/v1/public/auth/register", { body: { email, password, confirm_password: password, first_name: "Doc", last_name: "Check" }, expect: 409 });

  const login = await call(server, "POST", "/api/v1/public/auth/login", { body: { email, password }, expect: 200 });
  const access = login.json?.access_token;
  const refreshCookie = /refresh_token=([0-9a-f]+)/.exec(login.headers.get("set-cookie") ?? "")?.[1];
  await call(server, "POST", "/api/v1/public/auth/login", { body: "not json", expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/login", { body: { email, password }, headers: { Origin: "https://evil.example" }, expect: 403 });
  await call(server, "POST", "/api/v1/public/auth/login", { body: { email, password: "Wrong-password-1" }, expect: 401 });
  await call(server, "POST", "/api/v1/public/auth/login", { body: { email, password: "Wrong-password-1" }, expect: 401 });
  const throttled = await call(server, "POST", "/api/v1/public/auth/login", { body: { email, password }, expect: 429 });
  if (!throttled.headers.get("retry-after")) failures.push("429: no Retry-After");
  await call(server, "POST", "/api/v1/public/auth/login", { body: "x".repeat(4 * 1024 * 1024 + 1), expect: 413 });
  await call(server, "POST", "/api/v1/public/auth/login", { headers: { "X-Big": "a".repeat(5000) }, body: {}, expect: 431 });

  await call(server, "GET", "/api/v1/public/auth/me", { expect: 401 });
  await call(server, "GET", "/api/v1/public/auth/me", { headers: { Authorization: "Bearer" }, expect: 401 });
  await call(server, "GET", "/api/v1/public/auth/me", { headers: { Authorization: `Bearer ${access}` }, expect: 200 });
  await call(server, "GET", "/api/v1/public/auth/me", { headers: { Cookie: `access_token=${access}` }, expect: 200 });

  await call(server, "POST", "/api/v1/public/auth/refresh", { body: {}, expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/refresh", { body: { refresh_token: "f".repeat(64) }, expect: 401 });
  await call(server, "POST", "/api/v1/public/auth/refresh", { body: { refresh_token: refreshCookie }, expect: 200 });

  await call(server, "POST", "/api/v1/public/auth/forgot-password", { body: {}, expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/forgot-password", { body: { email }, expect: 200 });
  await call(server, "POST", "/api/v1/public/auth/reset-password", { body: { token: "0".repeat(64), password }, expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/reset-password", { body: { token: await tokenOf(2, "reset-password"), password: "Another1Password" }, expect: 200 });
  await call(server, "POST", "/api/v1/public/auth/logout", { expect: 200 });

  await call(server, "GET", "/api/v1/public/auth/google", { expect: 303 });
  await call(server, "GET", "/api/v1/public/auth/google/callback?code=c&state=s", { expect: 400 });

  const product = "/api/v1/restricted/product-description/get-product-description";
  await call(server, "GET", `${product}?productID=1&productShopID=1&productLangID=1`, { expect: 401 });
  await call(server, "GET", `${product}?productID=1&productShopID=1&productLangID=1`, { headers: { Authorization: `Bearer ${access}` }, expect: 200 });
  await call(server, "GET", `${product}?productID=x&productShopID=1&productLangID=1`, { headers: { Authorization: `Bearer ${access}` }, expect: 400 });
  await call(server, "GET", `${product}?productID=99&productShopID=1&productLangID=1`, { headers: { Authorization: `Bearer ${access}` } });

  // Listed, deprecated, served by no route: the guard answers, then the front end's page.
  for (const path of ["/api/v1/restricted/repo/get-repos", "/api/v1/restricted/repo/get-years?repoID=1", "/api/v1/restricted/repo/get-quarters?repoID=1&year=2024", "/api/v1/restricted/repo/get-issues?repoID=1&year=2024&quarter=1&page_number=1&elements_per_page=10"]) {
    await call(server, "GET", path, { expect: 401 });
    await call(server, "GET", path, { headers: { Authorization: `Bearer ${access}` }, expect: 200 });
  }

  // Account self-service, on an account of its own (the first one is throttled by now).
  const acct = "acct@example.test";
  await call(server, "POST", "/api/v1/public/auth/register", { body: { email: acct, password, confirm_password: password, first_name: "Acc", last_name: "Ount" }, expect: 201 });
  await call(server, "POST", "/api/v1/public/auth/resend-verification", { body: {}, expect: 400 });
  await call(server, "POST", "/api/v1/public/auth/resend-verification", { body: { email: "nobody@example.test" }, expect: 200 });
  await call(server, "POST", "/api/v1/public/auth/resend-verification", { body: { email: acct }, headers: { Origin: "https://evil.example" }, expect: 403 });
  const signedUp = await call(server, "POST", "/api/v1/public/auth/complete-registration", { body: { token: await tokenOf(3, "verify-email") }, expect: 201 });
  let bearer = { Authorization: `Bearer ${signedUp.json?.access_token}` };
  const passwordChange = "/api/v1/public/auth/change-password";
  await call(server, "POST", passwordChange, { body: { current_password: password, new_password: "Changed1Password", confirm_password: "Other1Password" }, headers: bearer, expect: 400 });
  await call(server, "POST", passwordChange, { body: { current_password: "Wrong-password-1", new_password: "Changed1Password", confirm_password: "Changed1Password" }, headers: bearer, expect: 401 });
  const changed = await call(server, "POST", passwordChange, { body: { current_password: password, new_password: "Changed1Password", confirm_password: "Changed1Password" }, headers: bearer, expect: 200 });
  bearer = { Authorization: `Bearer ${changed.json?.access_token}` };
  await call(server, "PATCH", "/api/v1/public/auth/me", { body: { first_name: "Docu" }, headers: bearer, expect: 200 });
  await call(server, "PATCH", "/api/v1/public/auth/me", { body: { lang: "xx" }, headers: bearer, expect: 400 });
  await call(server, "PATCH", "/api/v1/public/auth/me", { body: { lang: "pl" }, expect: 401 });
  const emailChange = "/api/v1/public/auth/change-email";
  await call(server, "POST", emailChange, { body: { new_email: email, current_password: "Changed1Password" }, headers: bearer, expect: 409 });
  await call(server, "POST", emailChange, { body: { new_email: "moved@example.test", current_password: "Changed1Password" }, headers: bearer, expect: 200 });
  await call(server, "POST", "/api/v1/public/auth/confirm-email", { body: { token: "0".repeat(64) }, expect: 400 });
  // Mail 4 is the password-changed notice, 5 the link to the new address.
  await call(server, "POST", "/api/v1/public/auth/confirm-email", { body: { token: await tokenOf(5, "confirm-email") }, expect: 200 });
  const again = await call(server, "POST", "/api/v1/public/auth/login", { body: { email: "moved@example.test", password: "Changed1Password" }, expect: 200 });
  bearer = { Authorization: `Bearer ${again.json?.access_token}` };
  await call(server, "GET", "/api/v1/public/auth/sessions", { headers: bearer, expect: 200 });
  await call(server, "DELETE", `/api/v1/public/auth/sessions/${"a".repeat(32)}`, { headers: bearer, template: "/api/v1/public/auth/sessions/{id}", expect: 404 });
  await call(server, "POST", "/api/v1/public/auth/sessions/revoke-others", { headers: bearer, expect: 200 });
  await call(server, "GET", "/api/v1/public/auth/me/events", { headers: bearer, expect: 200 });
  await call(server, "GET", "/api/v1/public/auth/me/events?limit=0", { headers: bearer, expect: 400 });
  await call(server, "GET", "/api/v1/public/auth/me/export", { headers: bearer, expect: 200 });
  await call(server, "DELETE", "/api/v1/public/auth/me", { body: { current_password: "Wrong-password-2" }, headers: bearer, expect: 401 });
  await call(server, "DELETE", "/api/v1/public/auth/me", { body: { current_password: "Changed1Password" }, headers: bearer, expect: 200 });
  await call(server, "GET", "/api/v1/public/auth/me/export", { headers: bearer, expect: 401 });

  // The second factor and passkeys, on an account of its own. Passkey ceremonies need a
  // browser (tests/browser/mfa.test.mjs); here their options and refusals are checked.
  const mfaUser = "mfa@example.test";
  const mailTo = async (address, kind) => {
    for (let n = 1; ; n++) {
      const m = await relay.message(n);
      if (m.rcpt_tos.includes(address) && new RegExp(`/${kind}\\?token=`).test(m.data)) return new URL(h.linkIn(m, kind)).searchParams.get("token");
    }
  };
  await call(server, "POST", "/api/v1/public/auth/register", { body: { email: mfaUser, password, confirm_password: password, first_name: "Two", last_name: "Step" }, expect: 201 });
  const mfaIn = await call(server, "POST", "/api/v1/public/auth/complete-registration", { body: { token: await mailTo(mfaUser, "verify-email") }, expect: 201 });
  const mfaBearer = { Authorization: `Bearer ${mfaIn.json?.access_token}` };
  const mfa = "/api/v1/public/auth/mfa";
  await call(server, "GET", mfa, { expect: 401 });
  await call(server, "GET", mfa, { headers: mfaBearer, expect: 200 });
  await call(server, "POST", `${mfa}/totp/confirm`, { body: { code: "123456" }, headers: mfaBearer, expect: 400 });
  await call(server, "POST", `${mfa}/totp/setup`, { body: { current_password: "Wrong-password-3" }, headers: mfaBearer, expect: 401 });
  const setup = await call(server, "POST", `${mfa}/totp/setup`, { body: { current_password: password }, headers: mfaBearer, expect: 200 });
  await call(server, "POST", `${mfa}/totp/confirm`, { body: { code: h.totp(setup.json?.secret ?? "") }, headers: mfaBearer, expect: 200 });
  await call(server, "POST", `${mfa}/totp/setup`, { body: { current_password: password }, headers: mfaBearer, expect: 409 });
  await call(server, "POST", `${mfa}/recovery-codes`, { body: { code: "000000" }, headers: mfaBearer, expect: 400 });
  const codes = await call(server, "POST", `${mfa}/recovery-codes`, { body: { code: h.totp(setup.json?.secret ?? "", 1) }, headers: mfaBearer, expect: 200 });
  // The account's sign-in throttle allows two failures here: the right answer comes first.
  const step = await call(server, "POST", "/api/v1/public/auth/login", { body: { email: mfaUser, password }, expect: 200 });
  await call(server, "POST", `${mfa}/verify`, { body: { mfa_token: step.json?.mfa_token, method: "recovery_code", code: codes.json?.recovery_codes?.[0] }, expect: 200 });
  await call(server, "POST", `${mfa}/verify`, { body: { mfa_token: "0".repeat(64), method: "totp", code: "123456" }, expect: 401 });
  const next = await call(server, "POST", "/api/v1/public/auth/login", { body: { email: mfaUser, password }, expect: 200 });
  await call(server, "POST", `${mfa}/verify`, { body: { mfa_token: next.json?.mfa_token, method: "totp", code: "000000" }, expect: 400 });
  // The current step's code is older than the one the new recovery codes took: a replay.
  await call(server, "POST", `${mfa}/verify`, { body: { mfa_token: next.json?.mfa_token, method: "totp", code: h.totp(setup.json?.secret ?? "") }, expect: 400 });
  await call(server, "DELETE", `${mfa}/totp`, { body: { current_password: password, code: "000000" }, headers: mfaBearer, expect: 400 });
  const webauthn = "/api/v1/public/auth/webauthn";
  await call(server, "POST", `${webauthn}/register/options`, { body: {}, headers: mfaBearer, expect: 200 });
  await call(server, "POST", `${webauthn}/register`, { body: { credential: { id: "AA", rawId: "AA", type: "public-key", response: {} }, name: "Key" }, headers: mfaBearer, expect: 400 });
  await call(server, "POST", `${webauthn}/login/options`, { body: {}, expect: 200 });
  await call(server, "POST", `${webauthn}/login`, { body: { credential: { id: "AA", rawId: "AA", type: "public-key", response: {} } }, expect: 400 });
  await call(server, "GET", `${webauthn}/credentials`, { headers: mfaBearer, expect: 200 });
  const credential = `${webauthn}/credentials/${"a".repeat(32)}`;
  await call(server, "PATCH", credential, { body: { name: "Key" }, headers: mfaBearer, template: `${webauthn}/credentials/{id}`, expect: 404 });
  await call(server, "DELETE", credential, { headers: mfaBearer, template: `${webauthn}/credentials/{id}`, expect: 404 });

  // The framework's own answers, on one operation each.
  await call(server, "GET", "/health", { headers: { "X-Big": "a".repeat(5000) }, expect: 431 });
  await call(server, "DELETE", "/health", { as: "GET", expect: 405 });
  await call(server, "POST", "/api/v1/public/auth/logout", { headers: { Authorization: `Bearer ${access}` }, as: "POST", expect: 200 });
} catch (err) {
  failures.push(`run: ${err.stack ?? err}`);
} finally {
  await h.cleanUp();
}

const methods = ["get", "put", "post", "delete", "patch"];
const all = Object.values(doc.paths).flatMap((item) => methods.filter((m) => m in item).map((m) => item[m].operationId));
for (const id of all) if (!checked.has(id)) failures.push(`${id}: no answer checked`);
if (failures.length) {
  for (const f of failures) console.error(`openapi answers: FAIL: ${f}`);
  process.exit(1);
}
console.log(`openapi answers: OK: ${checked.size} operations answered as the document declares`);
