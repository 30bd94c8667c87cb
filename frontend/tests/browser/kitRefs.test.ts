// A ref on each kit component reaches the component's element, under the same Preact
// compatibility layer that the shipped module runs on.
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";
import { build, type Rollup } from "vite";
import { describe, expect, it } from "vitest";
import { reactOnPreact } from "../../react-on-preact";
import { useHarness } from "./harness";

const { harness } = useHarness();

async function bundle(entry: string): Promise<string> {
  const result = (await build({
    configFile: false,
    logLevel: "silent",
    plugins: [react()],
    resolve: { alias: reactOnPreact },
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: ["iife"], name: "kitRefs", fileName: "kit-refs" },
    },
  })) as Rollup.RollupOutput[];
  const chunk = result[0].output.find((o) => o.type === "chunk");
  if (!chunk) throw new Error("the kit bundle has no script");
  return chunk.code;
}

describe("UI kit", () => {
  it("hands a ref to the element of every component", async () => {
    const code = await bundle(resolve(__dirname, "fixtures/kitRefs.tsx"));
    // A page of its own, outside the app's origin and policy, holding only the kit.
    const page = await harness().context.newPage();
    await page.setContent('<!doctype html><html><body><div id="root"></div></body></html>');
    await page.addScriptTag({ content: code });
    const refs = await page.evaluate(() => (window as unknown as { kitRefs: unknown }).kitRefs);
    await page.close();
    expect(refs).toEqual({
      Button: "button",
      Input: "input",
      Label: "label",
      Switch: "button",
      Card: "div",
      CardHeader: "div",
      CardTitle: "h3",
      CardContent: "div",
    });
  });
});
