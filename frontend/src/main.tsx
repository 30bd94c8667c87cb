import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { FrontendRoot } from "./FrontendRoot";
import "./index.css";

const CONTEXT_MENU_ALLOWED = 'input, textarea, [contenteditable="true"], .selectable';

// The web view's context menu only where text can be selected.
document.addEventListener("contextmenu", (event) => {
  const target = event.target;
  const element = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  if (element?.closest(CONTEXT_MENU_ALLOWED)) return;
  event.preventDefault();
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <FrontendRoot />
  </StrictMode>,
);
