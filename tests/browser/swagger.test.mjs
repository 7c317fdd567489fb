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
