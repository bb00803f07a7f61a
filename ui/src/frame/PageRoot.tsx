// The page root: start-up steps after the first render, theme and text size, keyboard shortcuts,
// and the frame around the current view (dialogs, toast, corner bars).
import { lazy, Suspense, useEffect } from "react";
import { api } from "../api";
import { bridge } from "../bridge";
import { keyAction, exploreKeys, selectedIdsOf } from "../keys";
import { stepTextSize } from "../prefs";
import { onScanProgress } from "../scanProgress";
import { textSizeInfo } from "../settings";
import { getState, isDark, setState, useStore } from "../store";
import { subscribeWhileAlive } from "../subscribe";
import HomeView from "../home/HomeView";
import { Onboarding } from "../home/Onboarding";
import { DataNoticeBar } from "./DataNoticeBar";
import { DialogHost } from "./DialogHost";
import { frameHooks } from "./hooks";
import { Toast } from "./Toast";
import { UpdateBar } from "../update/UpdateBar";

const loadExplorer = () => import("../views/Explorer");
const Explorer = lazy(loadExplorer);

// Launch options apply once per page, not once per page-root mount.
let launchOptionsRead = false;

export function applyTheme(dark: boolean): void {
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

function useThemeAndTextSize() {
  const dark = useStore(isDark);
  const pref = useStore((s) => s.themePref);
  const textSize = useStore((s) => s.textSize);
  useEffect(() => {
    applyTheme(dark);
    bridge()
      .setTheme(pref === "system" ? null : pref)
      .catch(() => {});
  }, [dark, pref]);
  useEffect(() => {
    document.documentElement.setAttribute("data-text-size", textSize);
    const b = bridge();
    if (b.kind !== "none") b.setZoom(textSizeInfo(textSize).zoom).catch((e) => console.warn(`setZoom: ${e}`));
  }, [textSize]);
}

function onKeyDown(e: KeyboardEvent) {
  const s = getState();
  const action = keyAction(
    {
      key: e.key,
      ctrlKey: e.ctrlKey,
      altKey: e.altKey,
      shiftKey: e.shiftKey,
      inTextField: e.target instanceof HTMLInputElement,
      textSelected: (window.getSelection()?.toString() ?? "") !== "",
    },
    s,
  );
  if (!action) return;
  switch (action.kind) {
    case "textSize":
      stepTextSize(action.step);
      break;
    case "help":
      setState({ dialog: { kind: "help" } });
      break;
    case "focusSearch":
      exploreKeys.focusSearch?.();
      break;
    case "back":
      exploreKeys.goBack?.();
      break;
    case "forward":
      exploreKeys.goForward?.();
      break;
    case "up":
      exploreKeys.goUp?.();
      break;
    case "delete":
      if (e.defaultPrevented) return;
      exploreKeys.planDeletion?.(selectedIdsOf(s));
      break;
    case "clearSelection":
      exploreKeys.clearSelection?.();
      break;
    case "copyRows":
      exploreKeys.copyRows?.(selectedIdsOf(s));
      break;
  }
  e.preventDefault();
}

function useStartup() {
  useEffect(() => {
    let gone = false;
    const updateTimer = setTimeout(() => {
      api.updateCheck().then(
        (offer) => {
          if (!gone && offer != null) setState({ updateOffer: offer });
        },
        () => {},
      );
    }, 3000);

    console.log(`[startup] first render (page +${Math.round(performance.now())} ms)`);
    const idle = (window as { requestIdleCallback?: (cb: () => void) => number }).requestIdleCallback;
    if (idle) idle(() => void loadExplorer());
    else setTimeout(() => void loadExplorer(), 300);

    const stopProgress = subscribeWhileAlive(() => api.onProgress(onScanProgress));

    api.systemInfo().then((info) => {
      if (!gone) setState({ elevated: Boolean(info?.elevated) });
    });

    if (!launchOptionsRead) {
      launchOptionsRead = true;
      api.launchOptions().then((o) => {
        if (!o) return;
        if (o.theme === "dark" || o.theme === "light") setState({ themePref: o.theme });
        if (o.onboarding === "show" || o.onboarding === "skip") setState({ onboarding: o.onboarding === "show" });
        if (typeof o.scan === "string" && o.scan !== "") frameHooks.beginScan?.(o.scan);
      });
    }

    const scheme = window.matchMedia?.("(prefers-color-scheme: dark)");
    const onScheme = (ev: MediaQueryListEvent) => setState({ systemDark: ev.matches });
    scheme?.addEventListener("change", onScheme);
    window.addEventListener("keydown", onKeyDown);

    return () => {
      gone = true;
      clearTimeout(updateTimer);
      stopProgress();
      scheme?.removeEventListener("change", onScheme);
      window.removeEventListener("keydown", onKeyDown);
    };
  }, []);
}

export function PageRoot() {
  useStartup();
  useThemeAndTextSize();
  const view = useStore((s) => s.view);
  const onboarding = useStore((s) => s.onboarding);
  return (
    <>
      {view === "home" ? (
        <HomeView />
      ) : (
        <Suspense fallback={<div className="explore-frame" />}>
          <Explorer />
        </Suspense>
      )}
      {onboarding && <Onboarding />}
      <DialogHost />
      <Toast />
      <div className="corner-bars">
        <DataNoticeBar />
        <UpdateBar />
      </div>
    </>
  );
}
