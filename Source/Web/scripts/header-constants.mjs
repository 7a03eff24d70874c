// Writes the public header's constants that the package needs as an ES module, so JavaScript never carries a
// copy of a parameter id, a flag or the latency that could drift from the library.
//   node header-constants.mjs OrvoLimiter.h constants.js
import { readFileSync, writeFileSync } from "node:fs";

const NAMES = ["ORVO_LATENCY_FRAMES", "ORVO_MAX_BLOCK_FRAMES", "PARAM_BYPASS", "PARAM_FADE_TIME_MS",
  "PARAM_RESET_LIMITER", "BYPASS_ON", "BYPASS_FADE", "RESULT_OK"];

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: node header-constants.mjs OrvoLimiter.h OUTPUT.js");
  process.exit(1);
}
const header = readFileSync(input, "utf8");
const lines = [`// Generated from OrvoLimiter.h by scripts/header-constants.mjs; do not edit.`];
for (const name of NAMES) {
  const match = header.match(new RegExp(`^#define ${name}\\s+(0x[0-9A-Fa-f]+|[0-9]+)u?\\b`, "m"));
  if (!match) {
    console.error(`header-constants: ${name} is not a plain numeric #define in ${input}`);
    process.exit(1);
  }
  lines.push(`export const ${name.replace(/^ORVO_/, "")} = ${match[1]};`);
}
writeFileSync(output, lines.join("\n") + "\n");
