import { defineConfig } from "vitest/config";
import { reactOnPreact } from "./react-on-preact.ts";
import packageInfo from "./package.json" with { type: "json" };

export default defineConfig({
  define: { __QUILM_VERSION__: JSON.stringify(packageInfo.version) },
  resolve: { alias: reactOnPreact },
  test: {
    environment: "node",
    include: ["tests/unit/**/*.test.ts"],
    setupFiles: ["tests/unit/setup.ts"],
    // The tests run on fake timers; the deadline covers a file's first test importing the
    // modules afresh, which on a loaded machine takes longer than the default 5 s.
    testTimeout: 30_000,
  },
});
