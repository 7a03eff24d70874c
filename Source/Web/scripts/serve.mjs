// A static file server on loopback for the page (module workers, worklets and the offline cache need http, not
// file:). No server code runs for the page; this only hands out files.
//   node scripts/serve.mjs [DIR] [PORT]     (defaults: this package's folder, 8000; open /page/)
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
  return new Promise((done) => server.listen(port, "127.0.0.1", () => done(server)));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ?? join(fileURLToPath(import.meta.url), "..", "..");
  const server = await serve(root, Number(process.argv[3] ?? 8000));
  console.log(`serving ${resolve(root)} at http://127.0.0.1:${server.address().port}/page/`);
}
