// Serves the built front end the way the native shell does: every route path falls back
// to the document, and every HTML response carries the content security policy with the
// module's script hash and a fresh style nonce in place of the document's placeholder.
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join } from "node:path";

export const STYLE_NONCE_PLACEHOLDER = "__QUILM_STYLE_NONCE__";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".wav": "audio/wav",
};

export function scriptHash(distDir: string): string {
  const module = readdirSync(join(distDir, "assets")).find((f) => f.endsWith(".js"));
  if (!module) throw new Error(`no script module in ${distDir}/assets`);
  const digest = createHash("sha256")
    .update(readFileSync(join(distDir, "assets", module)))
    .digest("base64");
  return `'sha256-${digest}'`;
}

export function policy(hash: string, nonce: string): string {
  return [
    "default-src 'self'",
    `script-src 'self' ${hash}`,
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
    "img-src 'self' asset: http://asset.localhost blob: data:",
    "connect-src ipc: http://ipc.localhost https://downloads.norvalstead.com https://api.github.com",
  ].join("; ");
}

function lookup(distDir: string, urlPath: string): string | null {
  let path = decodeURIComponent(urlPath.split(/[?#]/)[0]);
  if (path.endsWith("/")) path = path.slice(0, -1);
  path = "/" + path.replace(/^\/+/, "");
  if (path === "/") path = "/index.html";
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, "/index.html"]) {
    const file = join(distDir, candidate);
    if (file.startsWith(distDir) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return null;
}

export interface TestServer {
  url: string;
  policies: string[];
  /** The look the document's body is marked with, as the shell marks it from the look the
   * page last handed it ("system" marks nothing). */
  startTheme: string;
  close(): Promise<void>;
}

export async function startServer(distDir: string): Promise<TestServer> {
  const hash = scriptHash(distDir);
  const policies: string[] = [];
  const state = { startTheme: "system" };
  const server: Server = createServer((req, res) => {
    const file = lookup(distDir, req.url ?? "/");
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    let body = readFileSync(file);
    const headers: Record<string, string> = { "Content-Type": type };
    if (file.endsWith(".html")) {
      const nonce = randomBytes(16).toString("base64");
      let text = body.toString("utf8").replaceAll(STYLE_NONCE_PLACEHOLDER, nonce);
      if (state.startTheme !== "system") text = text.replace("<body>", `<body data-start-theme="${state.startTheme}">`);
      body = Buffer.from(text);
      headers["Content-Security-Policy"] = policy(hash, nonce);
      policies.push(headers["Content-Security-Policy"]);
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    policies,
    get startTheme() {
      return state.startTheme;
    },
    set startTheme(word: string) {
      state.startTheme = word;
    },
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
