// The native asset embedder relies on this exact shape of the build output.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST } from "./harness";

function wavHeader(file: string) {
  const b = readFileSync(file);
  return {
    size: b.length,
    riff:
      b.toString("ascii", 0, 4) +
      b.toString("ascii", 8, 12) +
      b.toString("ascii", 12, 16) +
      b.toString("ascii", 36, 40),
    riffSize: b.readUInt32LE(4),
    fmtSize: b.readUInt32LE(16),
    format: b.readUInt16LE(20),
    channels: b.readUInt16LE(22),
    rate: b.readUInt32LE(24),
    byteRate: b.readUInt32LE(28),
    align: b.readUInt16LE(32),
    bits: b.readUInt16LE(34),
    dataSize: b.readUInt32LE(40),
  };
}

describe("build output", () => {
  it("holds one document, one script module, one style sheet and the three sounds", () => {
    const files = (dir: string): string[] =>
      readdirSync(dir).flatMap((f) =>
        statSync(join(dir, f)).isDirectory() ? files(join(dir, f)).map((x) => `${f}/${x}`) : [f],
      );
    const all = files(DIST).sort();
    expect(all).toHaveLength(6);
    // Sorted by extension: the content hashes decide the order of the names otherwise.
    const assets = all
      .filter((f) => f.startsWith("assets/"))
      .sort((a, b) => a.split(".").at(-1)!.localeCompare(b.split(".").at(-1)!));
    expect(assets).toEqual([
      expect.stringMatching(/^assets\/index-[\w-]+\.css$/),
      expect.stringMatching(/^assets\/index-[\w-]+\.js$/),
    ]);
    expect(all).toEqual(
      expect.arrayContaining(["index.html", "sounds/paste.wav", "sounds/start.wav", "sounds/stop.wav"]),
    );
  });

  it("has no inline script and one inline style carrying the nonce placeholder", () => {
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    const js = readdirSync(join(DIST, "assets")).find((f) => f.endsWith(".js"));
    const css = readdirSync(join(DIST, "assets")).find((f) => f.endsWith(".css"));
    expect(html.match(/<script\b[^>]*>/g)).toEqual([`<script type="module" crossorigin src="/assets/${js}">`]);
    expect(html).toMatch(/<script[^>]*><\/script>/);
    expect(html.match(/<style\b[^>]*>/g)).toEqual(['<style nonce="__QUILM_STYLE_NONCE__">']);
    expect(html.match(/<link\b[^>]*>/g)).toEqual([`<link rel="stylesheet" crossorigin href="/assets/${css}">`]);
    expect(html.indexOf("<style")).toBeLessThan(html.indexOf("<script"));
    expect(html.indexOf("<script")).toBeLessThan(html.indexOf("<link"));
    expect(html).not.toMatch(/\sstyle=|\son\w+=/);
  });

  it.each([
    ["start", 1, 44100, 16, 15876],
    ["stop", 1, 44100, 16, 7275],
    ["paste", 2, 48000, 24, 35052],
  ])("writes %s.wav as plain PCM: %i channel(s), %i Hz, %i bit, %i frames", (name, channels, rate, bits, frames) => {
    const align = (channels * bits) / 8;
    expect(wavHeader(join(DIST, "sounds", `${name}.wav`))).toEqual({
      size: 44 + frames * align,
      riff: "RIFFWAVEfmt data",
      riffSize: 36 + frames * align,
      fmtSize: 16,
      format: 1,
      channels,
      rate,
      byteRate: rate * align,
      align,
      bits,
      dataSize: frames * align,
    });
  });
});
