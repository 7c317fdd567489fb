// The front end served from another origin, as in a development set-up where the browser
// application has its own server: the files of assets/public and assets/public/dist, every other
// GET answered by index.html, and js/config.js pointing the application at the API's address.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { repoRoot } from "./harness.mjs";

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".ico": "image/x-icon", ".png": "image/png" };
const roots = [path.join(repoRoot, "assets/public"), path.join(repoRoot, "assets/public/dist")];

function fileFor(urlPath) {
  const clean = path.posix.normalize(decodeURIComponent(urlPath)).replace(/^(\.\.\/?)+/, "");
  for (const root of roots) {
    const file = path.join(root, clean);
    if (file.startsWith(root) && fs.statSync(file, { throwIfNoEntry: false })?.isFile()) return file;
  }
  return path.join(repoRoot, "assets/public/dist/index.html");
}

export function startFrontServer(port, apiOrigin) {
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, "http://front");
    // The page's own policy, with the API's origin as the one other place it may call.
    res.setHeader("Content-Security-Policy", `default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ${apiOrigin}; frame-ancestors 'none'`);
    if (pathname === "/js/config.js") {
      res.setHeader("Content-Type", types[".js"]);
      return res.end(`export const apiBase = ${JSON.stringify(apiOrigin)};\n`);
    }
    const file = fileFor(pathname);
    res.setHeader("Content-Type", types[path.extname(file)] ?? "application/octet-stream");
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}
