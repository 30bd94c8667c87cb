// Prints the size of the built script module and style sheet, raw and Brotli-compressed
// (quality 11, as the native asset embedder packs them).
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const assets = join(import.meta.dirname, "..", "dist", "assets");
for (const file of readdirSync(assets).sort()) {
  const raw = readFileSync(join(assets, file));
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${file}: ${(raw.length / 1000).toFixed(1)} kB raw, ${(br.length / 1000).toFixed(1)} kB brotli`);
}
