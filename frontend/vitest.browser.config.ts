import { defineConfig } from "vitest/config";

// Browser tests drive Debian's chromium through playwright-core against the built files.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
