// Prints the size of the built script module and style sheet, raw and Brotli-compressed
// (quality 11, as the native asset embedder packs them), and fails when the script module
// is over its budget of 300 kB raw or 90 kB Brotli (frontend/README.md).
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const BUDGET = { raw: 300_000, brotli: 90_000 };

const assets = join(import.meta.dirname, "..", "dist", "assets");
const kB = (bytes) => `${(bytes / 1000).toFixed(1)} kB`;
const over = [];
for (const file of readdirSync(assets).sort()) {
  const raw = readFileSync(join(assets, file));
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${file}: ${kB(raw.length)} raw, ${kB(br.length)} brotli`);
  if (!file.endsWith(".js")) continue;
  if (raw.length > BUDGET.raw) over.push(`${file} is ${kB(raw.length)} raw, over the budget of ${kB(BUDGET.raw)}`);
  if (br.length > BUDGET.brotli)
    over.push(`${file} is ${kB(br.length)} brotli, over the budget of ${kB(BUDGET.brotli)}`);
}
for (const line of over) console.error(`bundle-size: ${line}`);
process.exitCode = over.length > 0 ? 1 : 0;
