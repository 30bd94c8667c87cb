// Layout and contrast checks run inside a page: each returns the faults it found as texts
// that name the element, so a failing test says what broke where.
import type { Page } from "playwright-core";
import { channelsHex, contrastRatio, over, ratioText, TEXT_CONTRAST, type Rgb } from "../contrast";

/**
 * Faults of the page's current layout:
 * - two visible pieces of text overlap;
 * - a text is cut by its own box (ellipsis, line clamp) or runs outside the window, unless
 *   it is clamped to a few lines with its whole text as the tooltip;
 * - a scrolling area scrolls sideways (something is wider than the window allows);
 * - a control or a text leaves the card it belongs to.
 */
export async function layoutFaults(page: Page): Promise<string[]> {
  // Checked at every position of every scrolling area, a part of the area's height apart,
  // so what lies below the fold is checked too.
  const { steps, flat } = await page.evaluate(() => {
    const all = [...document.querySelectorAll("body *")].filter((e) => {
      const y = getComputedStyle(e).overflowY;
      return (y === "auto" || y === "scroll") && e.scrollHeight > e.clientHeight + 1;
    });
    // A scrolling area squeezed to (almost) no height shows nothing of what it holds.
    const flat = all
      .filter((e) => e.clientHeight < 40)
      .map((e) => `a scrolling area has no height: <${e.tagName.toLowerCase()}> ${e.clientHeight} px`);
    const scrollers = all.filter((e) => e.clientHeight >= 40);
    (window as unknown as { __scrollers: Element[] }).__scrollers = scrollers;
    return { steps: scrollers.map((e) => Math.ceil((e.scrollHeight - e.clientHeight) / (e.clientHeight * 0.6))), flat };
  });
  const faults = new Set([...flat, ...(await layoutFaultsHere(page))]);
  for (const [index, count] of steps.entries()) {
    for (let step = 1; step <= count; step++) {
      const here = await page.evaluate(
        ([i, k, n]) => {
          const e = (window as unknown as { __scrollers: Element[] }).__scrollers[i];
          e.scrollTop = k === n ? e.scrollHeight : k * e.clientHeight * 0.6;
          return e.scrollTop;
        },
        [index, step, count] as const,
      );
      for (const f of await layoutFaultsHere(page)) faults.add(`${f} (scrolled to ${Math.round(here)})`);
    }
    await page.evaluate((i) => {
      (window as unknown as { __scrollers: Element[] }).__scrollers[i].scrollTop = 0;
    }, index);
  }
  return [...faults];
}

async function layoutFaultsHere(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const name = (e: Element | null) => {
      if (!e) return "?";
      const text = (e.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
      const label = e.getAttribute("aria-label");
      return `<${e.tagName.toLowerCase()}${label ? ` "${label}"` : ""}>${text}`;
    };
    const shown = (e: Element) => {
      for (let a: Element | null = e; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) === 0) return false;
        // Visually hidden, for screen readers only.
        if (s.clipPath === "inset(50%)") return false;
      }
      return true;
    };
    // The part of a box that its clipping ancestors leave on screen, or null when none.
    const visiblePart = (e: Element, r: DOMRect) => {
      let [l, t, rr, b] = [r.left, r.top, r.right, r.bottom];
      for (let a = e.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX !== "visible" || s.overflowY !== "visible") {
          const c = a.getBoundingClientRect();
          if (s.overflowX !== "visible") [l, rr] = [Math.max(l, c.left), Math.min(rr, c.right)];
          if (s.overflowY !== "visible") [t, b] = [Math.max(t, c.top), Math.min(b, c.bottom)];
        }
      }
      [l, t, rr, b] = [Math.max(l, 0), Math.max(t, 0), Math.min(rr, innerWidth), Math.min(b, innerHeight)];
      return rr - l > 1 && b - t > 1 ? { left: l, top: t, right: rr, bottom: b } : null;
    };

    // A text clamped to a few lines on purpose: its whole text is the tooltip of the clamped
    // element or of one around it, so nothing is lost. Returns the clamped element.
    const clampedWhole = (e: Element): Element | null => {
      for (let a: Element | null = e; a; a = a.parentElement) {
        if (getComputedStyle(a).webkitLineClamp === "none") continue;
        const whole = (a.textContent ?? "").trim();
        return a.closest("[title]")?.getAttribute("title")?.trim() === whole ? a : null;
      }
      return null;
    };

    // Every line box of every visible text (of a clamped text, the lines it shows).
    const texts: { el: Element; r: DOMRect }[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !(n.textContent ?? "").trim() || !shown(el)) continue;
      const clampBottom = clampedWhole(el)?.getBoundingClientRect().bottom;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (clampBottom !== undefined && r.top >= clampBottom - 1) continue;
        if (r.width > 1 && r.height > 1) texts.push({ el, r });
      }
    }

    // A text that scrolled under a header or footer that stays in view is not shown there.
    const underSticky = (el: Element, r: DOMRect) => {
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      for (let a = hit; a; a = a.parentElement) {
        const p = getComputedStyle(a).position;
        if ((p === "sticky" || p === "fixed") && !a.contains(el)) return true;
      }
      return false;
    };
    for (let i = 0; i < texts.length; i++) {
      for (let j = i + 1; j < texts.length; j++) {
        const [a, b] = [texts[i], texts[j]];
        if (a.el === b.el) continue;
        const pa = visiblePart(a.el, a.r);
        const pb = visiblePart(b.el, b.r);
        if (!pa || !pb || underSticky(a.el, a.r) || underSticky(b.el, b.r)) continue;
        const w = Math.min(pa.right, pb.right) - Math.max(pa.left, pb.left);
        const h = Math.min(pa.bottom, pb.bottom) - Math.max(pa.top, pb.top);
        if (w > 1 && h > 2) faults.push(`text overlaps: ${name(a.el)} | ${name(b.el)}`);
      }
    }

    for (const { el, r } of texts) {
      if (r.right > innerWidth + 0.5 || r.left < -0.5) faults.push(`text leaves the window: ${name(el)}`);
    }
    for (const el of document.querySelectorAll("body *")) {
      if (!shown(el)) continue;
      const s = getComputedStyle(el);
      const hasText = [...el.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && (c.textContent ?? "").trim());
      if (hasText && (s.overflowX === "hidden" || s.overflowX === "clip" || s.overflowY === "hidden")) {
        const cut = el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
        if (cut && clampedWhole(el) !== el) faults.push(`text cut: ${name(el)}`);
      }
      if ((s.overflowX === "auto" || s.overflowX === "scroll") && el.scrollWidth > el.clientWidth + 1)
        faults.push(`scrolls sideways: ${name(el)} (${el.scrollWidth} > ${el.clientWidth})`);
    }

    const inCard = (el: Element, r: DOMRect) => {
      const card = el.closest("[data-slot=card]");
      if (!card) return true;
      const c = card.getBoundingClientRect();
      return r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5;
    };
    for (const el of document.querySelectorAll("button, input, a, [role=switch], [role=status]")) {
      if (shown(el) && !inCard(el, el.getBoundingClientRect())) faults.push(`leaves its card: ${name(el)}`);
    }
    for (const { el, r } of texts) if (!inCard(el, r)) faults.push(`leaves its card: ${name(el)}`);
    // The document itself never scrolls: only the layouts' content areas do.
    const doc = document.scrollingElement!;
    if (doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth)
      faults.push(`the window scrolls: ${doc.scrollWidth} x ${doc.scrollHeight}`);
    return [...new Set(faults)];
  });
}

/**
 * Texts whose contrast with the colour behind them is below 4.5:1 (WCAG 2 relative
 * luminance), with the colours and the ratio. Disabled controls are left out, as WCAG
 * leaves out inactive components. The page gives each text's colour and the backgrounds
 * behind it; the ratio is worked out here, as the theme's unit test works it out.
 */
export async function contrastFaults(page: Page): Promise<string[]> {
  const texts = await page.evaluate(() => {
    type Rgba = [number, number, number, number];
    const probe = document.createElement("canvas").getContext("2d")!;
    const parse = (css: string): Rgba => {
      probe.clearRect(0, 0, 1, 1);
      probe.fillStyle = "#000";
      probe.fillStyle = css;
      probe.fillRect(0, 0, 1, 1);
      const d = probe.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2], d[3] / 255];
    };
    // The backgrounds behind an element, its own first, down to the first opaque one.
    const backdrop = (el: Element): Rgba[] => {
      const layers: Rgba[] = [];
      for (let a: Element | null = el; a; a = a.parentElement) {
        const c = parse(getComputedStyle(a).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers;
    };
    const found: { words: string; colour: Rgba; layers: Rgba[] }[] = [];
    const seen = new Set<Element>();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || seen.has(el) || !(n.textContent ?? "").trim() || el.closest(".sr-only, :disabled")) continue;
      seen.add(el);
      const r = el.getBoundingClientRect();
      if (r.width <= 1 || r.height <= 1 || getComputedStyle(el).visibility === "hidden") continue;
      found.push({
        words: (el.textContent ?? "").trim().slice(0, 30),
        colour: parse(getComputedStyle(el).color),
        layers: backdrop(el),
      });
    }
    return found;
  });
  const faults: string[] = [];
  for (const { words, colour, layers } of texts) {
    // The layers laid over each other, the farthest first, on the window's white.
    const back = layers.reduceRight<Rgb>((below, layer) => over(layer, below), [255, 255, 255]);
    const text = over(colour, back);
    const k = contrastRatio(text, back);
    if (k < TEXT_CONTRAST) faults.push(`"${words}": ${channelsHex(text)} on ${channelsHex(back)} is ${ratioText(k)}:1`);
  }
  return faults;
}

/**
 * Waits until every transition and animation on the page has ended, so that the checks
 * read the colours and places it comes to rest at, not a frame on the way there (a theme
 * applied after the first paint fades every `transition-colors` element into its colours).
 * Endless animations (a spinner, the recording glow) never end and are not waited for.
 */
export async function animationsEnded(page: Page, timeout = 5_000): Promise<void> {
  // True once nothing runs; else false, or with `list` what still runs.
  const ended = (list: boolean): boolean | string[] => {
    const running = document
      .getAnimations()
      .filter((a) => (a.playState === "running" || a.pending) && a.effect?.getComputedTiming().iterations !== Infinity);
    if (running.length === 0) return true;
    if (!list) return false;
    return running.map((a) => {
      const target = (a.effect as KeyframeEffect | null)?.target;
      const what =
        a instanceof CSSTransition
          ? `transition of ${a.transitionProperty}`
          : a instanceof CSSAnimation
            ? `animation ${a.animationName}`
            : "animation";
      const where = target ? `<${target.tagName.toLowerCase()}>${(target.textContent ?? "").trim().slice(0, 30)}` : "?";
      return `${what} on ${where}`;
    });
  };
  try {
    await page.waitForFunction(ended, false, { timeout });
  } catch (e) {
    const still = await page.evaluate(ended, true).catch(() => ["(the page could not be read)"]);
    throw new Error(
      `the page's transitions and animations had not ended after ${timeout / 1000} s: ${still === true ? "(all had ended by the next look)" : (still as string[]).join("; ")}`,
      { cause: e },
    );
  }
}
