import { beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "./fakeBridge";

// Each test imports the modules afresh, with none of the state an earlier test left in them.
beforeEach(() => {
  vi.resetModules();
});

describe("update check", () => {
  it("sends the three headers as lower-case name/value pairs", async () => {
    const bridge = installBridge();
    bridge.on("install_id", () => "0b6f3f0e-6a52-4d7b-9a55-0c1b8a0f9d11").on("plugin:app|version", () => "4.7.67");
    const { buildUpdateCheckHeaders } = await import("../../src/pages/updateCheck");
    const { checkForUpdate } = await import("../../src/services/platform");
    await checkForUpdate(await buildUpdateCheckHeaders());
    expect(bridge.argsOf("plugin:updater|check")[0].headers).toEqual([
      ["x-quilm-install", "0b6f3f0e-6a52-4d7b-9a55-0c1b8a0f9d11"],
      ["x-quilm-platform", "linux"],
      ["x-quilm-version", "4.7.67"],
    ]);
  });

  it("sends no header at all when one input fails or the platform is unknown", async () => {
    for (const setUp of [
      (b: ReturnType<typeof installBridge>) => b.on("install_id", () => Promise.reject("cannot create folder")),
      (b: ReturnType<typeof installBridge>) => {
        b.os = { platform: "freebsd" };
        return b;
      },
    ]) {
      const bridge = installBridge()
        .on("install_id", () => "id")
        .on("plugin:app|version", () => "4.7.67");
      setUp(bridge);
      const { buildUpdateCheckHeaders } = await import("../../src/pages/updateCheck");
      expect(await buildUpdateCheckHeaders()).toEqual({});
    }
  });

  it("counts progress in rounded percent, above 100 when the server sends more, 0 without a length", async () => {
    const { nextProgress } = await import("../../src/pages/updateCheck");
    const start = { downloaded: 0, total: 0, progress: 0, finished: false };
    let s = nextProgress(start, { event: "Started", data: { contentLength: 300 } });
    s = nextProgress(s, { event: "Progress", data: { chunkLength: 100 } });
    expect(s.progress).toBe(33);
    s = nextProgress(s, { event: "Progress", data: { chunkLength: 260 } });
    expect(s.progress).toBe(120);
    s = nextProgress(s, { event: "Finished" });
    expect(s.finished).toBe(true);
    let unknown = nextProgress(start, { event: "Started", data: { contentLength: null } });
    unknown = nextProgress(unknown, { event: "Progress", data: { chunkLength: 100 } });
    expect(unknown.progress).toBe(0);
  });
});
