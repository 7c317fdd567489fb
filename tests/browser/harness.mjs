// The browser tests' harness: a fresh database in the run's MariaDB (started by the CTest
// fixture), the recording SMTP relay of tests/support, the server binary, and Debian's Chromium
// driven by playwright-core. Paths come from run.sh: BREVALO_SERVER_BIN, BREVALO_BUILD_DIR.
import { spawn, execFileSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const buildDir = process.env.BREVALO_BUILD_DIR ?? path.join(repoRoot, "build");
const serverBin = process.env.BREVALO_SERVER_BIN ?? path.join(buildDir, "brevalo");
export const screenshotDir = path.join(buildDir, "browser-screenshots");
const outRoot = path.join(buildDir, "test-output");

const cleanups = [];
// Runs every clean-up registered so far, the latest first.
export async function cleanUp() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch (err) {
      console.error("clean-up:", err);
    }
  }
}

// Runs fn at clean-up, before everything registered earlier.
export function registerCleanUp(fn) {
  cleanups.push(fn);
}

function freshDir(name) {
  const dir = path.join(outRoot, `browser-${name}-${process.pid}-${randomBytes(3).toString("hex")}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(what, check, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const accepts = (port) =>
  new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.on("connect", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(false));
  });

function readEnvFile(file) {
  const env = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return env;
}

// A database with a unique name, schema and seed loaded, dropped at clean-up.
export function createDatabase() {
  const fx = readEnvFile(path.join(buildDir, "test-mariadb", "env"));
  const name = `t_browser_${process.pid}_${randomBytes(3).toString("hex")}`;
  const client = (args, input) =>
    execFileSync("mariadb", ["--no-defaults", `--socket=${fx.SOCKET}`, `-u${fx.ADMIN}`, "--default-character-set=utf8mb4", ...args], { input });
  client(["-e", `CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`]);
  cleanups.push(() => client(["-e", `DROP DATABASE IF EXISTS \`${name}\``]));
  for (const file of ["schema.sql", "seed.sql"]) client([name], fs.readFileSync(path.join(repoRoot, "db", file)));
  const env = { DB_HOST: "127.0.0.1", DB_PORT: fx.PORT, DB_USER: fx.USER, DB_PASSWORD: fx.PASSWORD, DB_NAME: name };
  return { name, env, sql: (statement) => client([name, "-N", "-e", statement]).toString() };
}

function startProcess(name, command, args, options) {
  const dir = freshDir(name);
  const out = fs.openSync(path.join(dir, "stdout.log"), "a");
  const err = fs.openSync(path.join(dir, "stderr.log"), "a");
  const child = spawn(command, args, { ...options, stdio: ["ignore", out, err] });
  let exited = false;
  child.on("exit", () => (exited = true));
  cleanups.push(async () => {
    if (exited) return;
    child.kill("SIGTERM");
    await waitFor(`${name} to stop`, () => exited, 10000).catch(() => child.kill("SIGKILL"));
  });
  return { child, dir, exited: () => exited, log: () => fs.readFileSync(path.join(dir, "stderr.log"), "utf8") };
}

// The recording relay: every message lands in DIR/out/<n>.json.
export async function startRelay() {
  const dir = freshDir("mail");
  const ready = path.join(dir, "ready");
  fs.mkdirSync(path.join(dir, "out"));
  const proc = startProcess("relay", "/usr/bin/python3", [path.join(repoRoot, "tests/support/smtp_relay.py"), "--port", "0", "--out", path.join(dir, "out"), "--ready-file", ready], {});
  const port = await waitFor("the SMTP relay", () => fs.existsSync(ready) && Number(fs.readFileSync(ready, "utf8")));
  const messageFile = (n) => path.join(dir, "out", `${n}.json`);
  return {
    port,
    count: () => {
      let n = 0;
      while (fs.existsSync(messageFile(n + 1))) n++;
      return n;
    },
    // Message n (1-based) once written: { mail_from, rcpt_tos, data, ... }.
    message: (n) => waitFor(`mail ${n}`, () => fs.existsSync(messageFile(n)) && JSON.parse(fs.readFileSync(messageFile(n), "utf8"))),
    proc,
  };
}

// Registers an account through the API and returns the verify link of the mail that the relay
// received for it.
export async function registerByApi(server, relay, { email, password, first_name = "Ada", last_name = "Lovelace", lang = "en" }) {
  const before = relay.count();
  const r = await fetch(`${server.url}/api/v1/public/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ first_name, last_name, email, password, confirm_password: password, lang }),
  });
  if (r.status !== 201) throw new Error(`registration of ${email}: ${r.status} ${await r.text()}`);
  return linkIn(await relay.message(before + 1), "verify-email");
}

// The link to the front end that a message carries, e.g. kind "verify-email".
export function linkIn(message, kind) {
  const m = new RegExp(`https?://[^\\s"'<>]+/[a-z]{2}/${kind}\\?token=[0-9a-f]{64}`).exec(message.data);
  if (!m) throw new Error(`no ${kind} link in the message:\n${message.data.slice(0, 2000)}`);
  return m[0];
}

// The server binary on a free port, working in a directory that links in the repository's
// assets/, app/ and node_modules/ (Swagger UI's local copy), but not its .env. With copyAssets,
// assets/ is a copy of the repository's, for a test that changes the front end's files
// (work is the working directory).
export async function startServer(env = {}, port = 0, { copyAssets = false } = {}) {
  port ||= await freePort();
  const work = freshDir("workdir");
  for (const name of ["assets", "app", "db", "node_modules"]) {
    if (name === "assets" && copyAssets) fs.cpSync(path.join(repoRoot, name), path.join(work, name), { recursive: true });
    else fs.symlinkSync(path.join(repoRoot, name), path.join(work, name));
  }
  const base = { PATH: process.env.PATH, HOME: process.env.HOME ?? "/tmp" };
  if (process.env.TZ) base.TZ = process.env.TZ;
  const proc = startProcess("server", serverBin, [], {
    cwd: work,
    env: { ...base, SERVER_HOST: "127.0.0.1", SERVER_PORT: String(port), AUTH_JWT_SECRET: "browser-test-secret-8d2e", AUTH_JWT_EXPIRATION: "900", AUTH_REFRESH_EXPIRATION: "3600", ...env },
  });
  await waitFor("the server", async () => {
    if (proc.exited()) throw new Error(`server exited:\n${proc.log()}`);
    return accepts(port);
  });
  return { port, url: `http://127.0.0.1:${port}`, proc, work };
}

// Mail through the relay, links to baseUrl (the server itself unless told otherwise).
export function mailEnv(relay, baseUrl) {
  return {
    EMAIL_ENABLED: "true",
    EMAIL_SMTP_HOST: "127.0.0.1",
    EMAIL_SMTP_PORT: String(relay.port),
    EMAIL_SMTP_USER: "browser",
    EMAIL_SMTP_PASSWORD: "browser-relay-pw",
    EMAIL_ADMIN: "",
    APP_BASE_URL: baseUrl,
  };
}

// Chromium as the machine has it: CHROMIUM, else chromium on PATH.
function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  }
  throw new Error("chromium not found on PATH (scripts/deps installs Debian's chromium)");
}

// A headless browser whose pages may reach only the given origins: every other request is
// aborted and recorded in blocked.
export async function launch(allowedOrigins, { viewport = { width: 1000, height: 720 }, locale = "en-US" } = {}) {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // The sandbox cannot run as root; for every other user it stays on.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
  });
  cleanups.push(() => browser.close());
  const blocked = [];
  const context = await browser.newContext({ viewport, locale });
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("data:") || allowedOrigins.some((o) => url.startsWith(`${o}/`) || url === o)) return route.continue();
    blocked.push(url);
    return route.abort("blockedbyclient");
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error" && /Content Security Policy|Refused to/.test(msg.text())) problems.push(msg.text());
  });
  return { browser, context, page, blocked, problems };
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

const axeSource = fs.readFileSync(path.join(repoRoot, "node_modules/axe-core/axe.min.js"), "utf8");

// axe-core's findings on the page as it is now, one line per violation and element, so that an
// assertion's message says what is wrong where. Evaluated through the driver, so the page's
// policy, which admits no injected script, stays as it is.
export async function accessibilityViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  if (result.passes.length === 0) throw new Error("axe-core checked nothing on the page");
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1).join("; ")}`));
}

// The authenticator-app code (RFC 6238: SHA-1, 6 digits, 30-second steps) of a base32 key, for
// the step stepsFromNow steps away from now.
export function totp(key, stepsFromNow = 0) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of key) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const secret = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30) + stepsFromNow));
  const mac = createHmac("sha1", secret).update(counter).digest();
  const offset = mac[19] & 0xf;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}
