// Builds the WebAssembly module with the project's "wasm" CMake preset (Debian emscripten) and puts its
// embedded form and the public header's constants into src/, where the package loads them from.
import { execFileSync } from "node:child_process";
import { copyFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const web = dirname(dirname(fileURLToPath(import.meta.url)));
const root = join(web, "..", "..");
const jobs = process.env.ORVO_JOBS ?? "4";
// emscripten's optimiser runs under this Node and needs Debian's acorn (node-acorn).
const env = { ...process.env, NODE_PATH: process.env.NODE_PATH ?? "/usr/share/nodejs" };
const run = (...args) => execFileSync("cmake", args, { cwd: root, env, stdio: ["ignore", "ignore", "inherit"] });
run("--preset", "wasm", "-Wno-dev");
run("--build", "--preset", "wasm", "-j", jobs);
for (const file of ["wasm-module.js", "constants.js"])
  copyFileSync(join(root, "build", "wasm", "Source", "Web", file), join(web, "src", file));
