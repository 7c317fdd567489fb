// A new release reaches a returning visitor: a script and a style sheet changed on disk are
// loaded on the next reload, under new names, while the server keeps running.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import * as h from "./harness.mjs";

let db, server, ui;
before(async () => {
  db = h.createDatabase();
  server = await h.startServer(db.env, 0, { copyAssets: true });
  ui = await h.launch([server.url]);
});
after(h.cleanUp);

// Replaced as a deployment does: the new file renamed over the old.
function append(rel, text) {
  const file = path.join(server.work, "assets/public/dist", rel);
  fs.writeFileSync(`${file}.new`, fs.readFileSync(file, "utf8") + text);
  fs.renameSync(`${file}.new`, file);
}

test("a changed module and style sheet are loaded after a reload, under new names", async () => {
  const { page } = ui;
  const loaded = [];
  page.on("response", (r) => loaded.push({ path: new URL(r.url()).pathname, status: r.status(), cache: r.headers()["cache-control"] }));
  await page.goto(`${server.url}/en/sign-in`);
  await page.locator("h1", { hasText: "Sign in" }).waitFor();
  const first = loaded.splice(0);
  const signInJs = first.find((r) => /^\/js\/pages\/sign-in\.[0-9a-f]{12}\.js$/.test(r.path));
  assert.ok(signInJs, JSON.stringify(first));
  assert.equal(signInJs.cache, "public, max-age=31536000, immutable");
  assert.equal(first.find((r) => r.path === "/en/sign-in")?.cache, "no-cache");

  // A module that main.js imports (through the import map) and the style sheet.
  append("js/pages/sign-in.js", '\ndocument.body.dataset.release = "2";\n');
  append("css/app.css", "\n.brand { color: rgb(1, 2, 3); }\n");

  // The server looks at the folder again at most a second after its last look.
  const until = Date.now() + 10000;
  let seen = null;
  while (Date.now() < until) {
    await page.reload();
    await page.locator("h1", { hasText: "Sign in" }).waitFor();
    seen = await page.evaluate(() => ({
      release: document.body.dataset.release ?? null,
      color: getComputedStyle(document.getElementById("brand")).color,
      mapped: JSON.parse(document.querySelector("script[type=importmap]").textContent).imports["/js/pages/sign-in.js"],
    }));
    // A page served just before the server looked again names the old file, which then gets
    // the new bytes (not for keeps): wait for the page that names the new one.
    if (seen.release === "2" && seen.color === "rgb(1, 2, 3)" && seen.mapped !== signInJs.path) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(seen.release, "2");
  assert.equal(seen.color, "rgb(1, 2, 3)");
  assert.match(seen.mapped, /^\/js\/pages\/sign-in\.[0-9a-f]{12}\.js$/);
  assert.notEqual(seen.mapped, signInJs.path);
  assert.ok(loaded.some((r) => r.path === seen.mapped && r.status === 200), JSON.stringify(loaded));
  assert.deepEqual(ui.problems, []);
});
