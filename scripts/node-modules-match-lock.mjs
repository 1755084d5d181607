// Usage: node scripts/node-modules-match-lock.mjs <dir>
// Exits 0 when <dir>/node_modules holds every package <dir>/package-lock.json
// names, each at its locked version (an optional one npm leaves out on this
// platform may be absent); otherwise lists what differs and exits 1. Reads
// only: `make interop-deps` asks it before running `npm ci`, which empties
// node_modules first, even when node_modules is a link to another checkout's.
import { readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2] ?? ".";
const lock = JSON.parse(readFileSync(join(dir, "package-lock.json"), "utf8"));
const differing = [];
for (const [path, locked] of Object.entries(lock.packages ?? {})) {
  if (path === "" || locked.link) continue;
  let installed;
  try {
    installed = JSON.parse(readFileSync(join(dir, path, "package.json"), "utf8"));
  } catch {
    if (!locked.optional) differing.push(`${path}: missing`);
    continue;
  }
  if (installed.version !== locked.version) differing.push(`${path}: ${installed.version}, locked ${locked.version}`);
}
if (differing.length > 0) {
  console.error(`${join(dir, "node_modules")} does not match the lock file:\n  ${differing.slice(0, 10).join("\n  ")}`);
  process.exit(1);
}
