// Calls to the portal's HTTP API.
//
// On the server's own origin the tokens travel in the server's HttpOnly cookies: this code never
// sees them, and an expired access token is renewed through /refresh with the refresh cookie.
// From another origin the cookies are out of reach (the server allows any origin, so browsers
// send no credentials), so the access token of the sign-in answer is kept for this tab and sent
// as a bearer token; when it runs out the user signs in again. The chosen language then travels
// as the lang_id query parameter, since the lang_id cookie is not sent either.
import { apiBase } from "./config.js";

const base = new URL(apiBase || "/", location.href);
export const crossOrigin = base.origin !== location.origin;
const tokenKey = "brevalo.access_token";
// Set while this browser holds a session, so that a visitor who never signed in is not sent
// through a /me and a /refresh that can only fail.
const sessionKey = "brevalo.session";

let accessToken = crossOrigin ? sessionStorage.getItem(tokenKey) : null;
let languageId = null;
let refreshing = null;

// An answer other than 2xx. status is 0 when the server could not be reached or did not answer
// in time. message is the API's own text (its "error" or "message" member) or null; code is the
// catalogue key of the error (the X-Error-Code header, else a message that is a bare key, as the
// server sends while its texts are not loaded); retryAfter the seconds of Retry-After, or null.
export class ApiError extends Error {
  constructor(status, message, { code = null, retryAfter = null } = {}) {
    super(message ?? `HTTP ${status}`);
    this.status = status;
    this.apiMessage = message;
    this.code = code;
    this.retryAfter = retryAfter;
  }
}

// "error.err_internal_server_error", "message_nok": a key where a text should be.
export function isKey(text) {
  return typeof text === "string" && /^[a-z][a-z0-9_]*(\.[a-z0-9_]+)*$/.test(text) && text.includes("_");
}

// How long a call may take before the user is told and may try again: reads are quick or the
// server is in trouble; a sign-in or registration hashes a password and may wait its turn.
const timeoutMs = { GET: 6000, POST: 15000 };

export function url(path) {
  return new URL(path, base).href;
}

export function setLanguage(id) {
  languageId = id;
}

export function maybeSignedIn() {
  return localStorage.getItem(sessionKey) === "1";
}

function keepToken(answer) {
  localStorage.setItem(sessionKey, "1");
  if (!crossOrigin || typeof answer?.access_token !== "string") return;
  accessToken = answer.access_token;
  sessionStorage.setItem(tokenKey, accessToken);
}

function dropToken() {
  localStorage.removeItem(sessionKey);
  accessToken = null;
  if (crossOrigin) sessionStorage.removeItem(tokenKey);
}

async function send(method, path, body) {
  const target = new URL(path, base);
  if (crossOrigin && languageId !== null) target.searchParams.set("lang_id", String(languageId));
  const headers = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (accessToken) headers.Authorization = `Bearer ${accessToken}`;
  let response;
  try {
    response = await fetch(target, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: crossOrigin ? "omit" : "same-origin",
      cache: "no-store",
      signal: AbortSignal.timeout(timeoutMs[method] ?? timeoutMs.POST),
    });
  } catch {
    return { status: 0, data: null, headers: new Headers() };
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    // not JSON: reported by the caller with the status
  }
  return { status: response.status, data, headers: response.headers };
}

// A new access token from the refresh cookie; several callers that find the token expired at the
// same moment share one refresh. Resolves to the refresh's answer.
function refresh() {
  if (crossOrigin) return Promise.resolve({ status: 401, data: null, headers: new Headers() });
  refreshing ??= send("POST", "/api/v1/public/auth/refresh").then((r) => {
    refreshing = null;
    return r;
  });
  return refreshing;
}

function failure(r) {
  const found = r.data?.error ?? r.data?.message;
  const message = typeof found === "string" ? found : null;
  const seconds = Number.parseInt(r.headers.get("Retry-After") ?? "", 10);
  return new ApiError(r.status, message, {
    code: r.headers.get("X-Error-Code") ?? (isKey(message) ? message : null),
    retryAfter: Number.isFinite(seconds) && seconds >= 0 ? seconds : null,
  });
}

// Sends one request; with signedIn, a 401 (the access token ran out) is answered by one refresh
// and one retry. A refresh that meets a server in trouble (no answer, 5xx) keeps the session:
// the guard answers 401 too when it cannot read the account, and the user is still signed in.
// Resolves to the answer's JSON, rejects with an ApiError.
export async function request(method, path, body, { signedIn = false } = {}) {
  let r = await send(method, path, body);
  if (r.status === 401 && signedIn) {
    const renewed = await refresh();
    if (renewed.status === 200) r = await send(method, path, body);
    else if (renewed.status === 0 || renewed.status >= 500) throw failure(renewed);
  }
  if (r.status < 200 || r.status > 299) {
    if (r.status === 401 && signedIn) dropToken();
    throw failure(r);
  }
  return r.data;
}

export const getSettings = () => request("GET", "/api/v1/settings");
export const getLanguages = () => request("GET", "/api/v1/langs");
export const getTranslations = (langId, scope) =>
  request("GET", `/api/v1/translations?lang_id=${encodeURIComponent(langId)}&scope=${encodeURIComponent(scope)}`);

const auth = "/api/v1/public/auth";

export async function login(email, password) {
  const answer = await request("POST", `${auth}/login`, { email, password });
  // An account with a second factor is not signed in yet: the step comes first.
  if (!answer?.mfa_required) keepToken(answer);
  return answer;
}

export const register = (fields) => request("POST", `${auth}/register`, fields);

export async function completeRegistration(token) {
  const answer = await request("POST", `${auth}/complete-registration`, { token });
  keepToken(answer);
  return answer;
}

export const forgotPassword = (email) => request("POST", `${auth}/forgot-password`, { email });
export const resetPassword = (token, password) =>
  request("POST", `${auth}/reset-password`, { token, password });
export const me = () => request("GET", `${auth}/me`, undefined, { signedIn: true });

export async function logout() {
  try {
    return await request("POST", `${auth}/logout`);
  } finally {
    dropToken();
  }
}

export const googleSignInUrl = () => url(`${auth}/google`);

// ---- the second factor and passkeys ----
export async function mfaVerify(fields) {
  const answer = await request("POST", `${auth}/mfa/verify`, fields);
  keepToken(answer);
  return answer;
}
export const mfaStatus = () => request("GET", `${auth}/mfa`, undefined, { signedIn: true });
export const totpSetup = (currentPassword) =>
  request("POST", `${auth}/mfa/totp/setup`, { current_password: currentPassword }, { signedIn: true });
export const totpConfirm = (code) => request("POST", `${auth}/mfa/totp/confirm`, { code }, { signedIn: true });
export const totpDisable = (currentPassword, code) =>
  request("DELETE", `${auth}/mfa/totp`, { current_password: currentPassword, code }, { signedIn: true });
export const newRecoveryCodes = (code) => request("POST", `${auth}/mfa/recovery-codes`, { code }, { signedIn: true });
export const passkeyRegisterOptions = () => request("POST", `${auth}/webauthn/register/options`, {}, { signedIn: true });
export const passkeyRegister = (credential, name) =>
  request("POST", `${auth}/webauthn/register`, { credential, name }, { signedIn: true });
export const passkeyLoginOptions = () => request("POST", `${auth}/webauthn/login/options`, {});
export async function passkeyLogin(credential) {
  const answer = await request("POST", `${auth}/webauthn/login`, { credential });
  keepToken(answer);
  return answer;
}
export const passkeys = () => request("GET", `${auth}/webauthn/credentials`, undefined, { signedIn: true });
export const renamePasskey = (id, name) =>
  request("PATCH", `${auth}/webauthn/credentials/${encodeURIComponent(id)}`, { name }, { signedIn: true });
export const removePasskey = (id) =>
  request("DELETE", `${auth}/webauthn/credentials/${encodeURIComponent(id)}`, undefined, { signedIn: true });
