// WCAG 2 contrast between colours, shared by the theme's unit test and the browser's layout
// checks. Colours are sRGB channels 0..255; a fourth channel, where given, is alpha 0..1.

export type Rgb = readonly [number, number, number];
export type Rgba = readonly [number, number, number, number];

/** The least contrast for body text. */
export const TEXT_CONTRAST = 4.5;

/** "#rrggbb" as channels. */
export function hexChannels(hex: string): Rgb {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  return [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)];
}

/** Channels as "#rrggbb", each rounded to a whole step. */
export function channelsHex(c: Rgb | Rgba): string {
  return "#" + [c[0], c[1], c[2]].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
}

/** A colour with alpha laid over an opaque one. */
export function over(top: Rgba, below: Rgb): Rgb {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)) as unknown as Rgb;
}

export function relativeLuminance([r, g, b]: Rgb): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** The contrast ratio of two opaque colours, 1 to 21, the lighter one's over the darker one's. */
export function contrastRatio(a: Rgb, b: Rgb): number {
  const [x, y] = [relativeLuminance(a), relativeLuminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

/** A ratio for a message, cut (never rounded up) to three decimals: 4.4966 reads "4.496", not "4.50". */
export function ratioText(ratio: number): string {
  return (Math.floor(ratio * 1000) / 1000).toFixed(3);
}
