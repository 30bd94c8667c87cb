// The pages are written against React's interface; the shipped module runs them on
// Preact's compatibility layer, which keeps that interface at a tenth of react-dom's size
// (the script module has a budget of 300 kB raw and 90 kB Brotli, every page included).
export const reactOnPreact = [
  { find: /^react$/, replacement: "preact/compat" },
  { find: /^react\/jsx-(dev-)?runtime$/, replacement: "preact/jsx-runtime" },
  { find: /^react-dom(\/client)?$/, replacement: "preact/compat$1" },
];
