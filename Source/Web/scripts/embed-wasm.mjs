// Writes the WebAssembly module as an ES module holding its bytes in base64: one file that loads the same way in
// Node, a page, a worker and an AudioWorklet (which has no fetch).
//   node embed-wasm.mjs orvolimiter.wasm wasm-module.js
import { readFileSync, writeFileSync } from "node:fs";

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: node embed-wasm.mjs INPUT.wasm OUTPUT.js");
  process.exit(1);
}
const base64 = readFileSync(input).toString("base64");
writeFileSync(output, `// Generated from orvolimiter.wasm by scripts/embed-wasm.mjs; do not edit.\n` +
  `export const wasmBase64 = "${base64}";\n`);
