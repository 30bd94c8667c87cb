import { defineConfig } from "vitest/config";
import { reactOnPreact } from "./react-on-preact.ts";

export default defineConfig({
  resolve: { alias: reactOnPreact },
  test: {
    environment: "node",
    include: ["tests/unit/**/*.test.ts"],
    setupFiles: ["tests/unit/setup.ts"],
  },
});
