import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { reactOnPreact } from "./react-on-preact.ts";
import packageInfo from "./package.json" with { type: "json" };

// The native shell embeds exactly one document, one script module and one style sheet
// (plus the sounds from public/), so the build must never split code or inline assets
// into extra files, and must not add the inline module-preload polyfill.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __QUILM_VERSION__: JSON.stringify(packageInfo.version) },
  resolve: { alias: reactOnPreact },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rolldownOptions: {
      // react-router looks for React 19's `use` and `useOptimistic` and takes its own path
      // where they are missing, as they are in Preact's compatibility layer: the bundler's
      // note that these two imports are undefined is expected, and only that one is dropped.
      onLog(level, log, handler) {
        const detected = /Import `(use|useOptimistic)` will always be undefined .* in '[^']*preact\/compat\//;
        if (log.code === "IMPORT_IS_UNDEFINED" && /\/react-router\//.test(log.id ?? "") && detected.test(log.message))
          return;
        handler(level, log);
      },
      output: {
        codeSplitting: false,
      },
    },
  },
});
