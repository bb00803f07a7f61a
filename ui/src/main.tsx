// Page entry: debug global, console forwarding, then the first render.
import { createRoot } from "react-dom/client";
import { logFromWebview } from "./api";
import { addToBasket } from "./basket/actions";
import { bridge } from "./bridge";
import { installConsoleForwarding } from "./consoleForward";
import { applyTheme, PageRoot } from "./frame/PageRoot";
import { frameHooks } from "./frame/hooks";
import { getState, isDark, setState } from "./store";
import "./styles.css";

declare global {
  interface Window {
    __dmk: Record<string, unknown>;
  }
}

// Members other screens add later (diagnostic values) must survive, so merge rather than replace.
window.__dmk = Object.assign(window.__dmk ?? {}, {
  state: getState,
  set: setState,
  addToBasket,
  reveal: (id: number) => frameHooks.reveal?.(id),
});

if (bridge().kind !== "none") installConsoleForwarding(logFromWebview);
console.log(`[startup] js start (page +${Math.round(performance.now())} ms)`);

// Set before the first paint so the page never flashes in the other theme.
applyTheme(isDark(getState()));
document.documentElement.setAttribute("data-text-size", getState().textSize);

createRoot(document.getElementById("root")!).render(<PageRoot />);
