// A static file server on loopback for the page (module workers, worklets and the offline cache need http, not
// file:). No server code runs for the page; this only hands out files.
//   node scripts/serve.mjs [DIR] [PORT]     (defaults: this package's folder, 8000; open /page/; --help)
import { createReadStream, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript",
  ".json": "application/json", ".wasm": "application/wasm", ".wav": "audio/wav", ".png": "image/png",
  ".css": "text/css", ".ts": "text/plain" };

export function serve(root, port = 0) {
  const base = resolve(root);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    let file = normalize(join(base, path));
    if (file !== base && !file.startsWith(base + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      if (statSync(file).isDirectory()) file = join(file, "index.html");
      const size = statSync(file).size;
      response.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Content-Length": size, "Cache-Control": "no-cache" });
      createReadStream(file).pipe(response);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done, failed) => {
    server.once("error", failed);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", failed);
      done(server);
    });
  });
}

const USAGE = `usage: node serve.mjs [DIR] [PORT]
Serves DIR (default: the orvolimiter package folder) on http://127.0.0.1:PORT/ (default 8000; 0 picks a free
port) until stopped; the page is at /page/. Exit status 1: bad arguments, or DIR or PORT cannot be served.`;

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const fail = (message) => {
    console.error(`serve.mjs: error: ${message}`);
    process.exit(1);
  };
  if (args.includes("-h") || args.includes("--help")) {
    console.log(USAGE);
    process.exit(0);
  }
  if (args.length > 2 || args.some((a) => a.startsWith("-"))) fail(`bad arguments (${USAGE.split("\n")[0]})`);
  const root = args[0] ?? join(fileURLToPath(import.meta.url), "..", "..");
  const port = Number(args[1] ?? 8000);
  if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`port ${args[1]}: not a number from 0 to 65535`);
  try {
    if (!statSync(root).isDirectory()) fail(`${root}: not a directory`);
  } catch {
    fail(`${root}: no such directory`);
  }
  const server = await serve(root, port).catch((error) =>
    fail(`127.0.0.1:${port}: ${error.code === "EADDRINUSE" ? "the port is in use" : error.message}`));
  console.log(`serving ${resolve(root)} at http://127.0.0.1:${server.address().port}/page/`);
}
