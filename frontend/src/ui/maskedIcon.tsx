import type { LucideIcon } from "lucide-react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { mergeClassNames } from "./utils";

// Icons drawn as a box of the text's colour masked by the icon's own picture. A page of a
// hundred history rows with four inline SVG icons each is four hundred SVG documents that
// WebKit lays out and paints one by one; masked boxes draw the same strokes from one image
// per icon. The picture is the icon component's own markup, rendered once when the
// module that uses it loads, outside any rendering of the page.
// A constructed style sheet: the page's policy admits no <style> element without its nonce.
let sheet: CSSStyleSheet | undefined;
let count = 0;

function maskClass(Icon: LucideIcon): string {
  const host = document.createElement("div");
  const root = createRoot(host);
  flushSync(() => root.render(<Icon />));
  // As XML, so that the picture names the SVG namespace, which an image of its own needs.
  const markup = host.firstChild ? new XMLSerializer().serializeToString(host.firstChild) : "";
  root.unmount();
  const url = `url("data:image/svg+xml,${encodeURIComponent(markup)}")`;
  const name = `masked-icon-${count++}`;
  if (sheet === undefined) {
    sheet = new CSSStyleSheet();
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  sheet.insertRule(
    `.${name}{background-color:currentColor;-webkit-mask:${url} center/100% 100% no-repeat;` +
      `mask:${url} center/100% 100% no-repeat}`,
    sheet.cssRules.length,
  );
  return name;
}

/** The icon as a masked box; call it at module level, never while rendering. */
export function maskedIcon(Icon: LucideIcon) {
  const name = typeof document === "undefined" ? "" : maskClass(Icon);
  return function MaskedIcon({ className }: { className?: string }) {
    return <span aria-hidden="true" className={mergeClassNames("inline-block shrink-0", name, className)} />;
  };
}
