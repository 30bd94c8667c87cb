import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { reactOnPreact } from "./react-on-preact";

// The native shell embeds exactly one document, one script module and one style sheet
// (plus the sounds from public/), so the build must never split code or inline assets
// into extra files, and must not add the inline module-preload polyfill.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: reactOnPreact },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rolldownOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
});
