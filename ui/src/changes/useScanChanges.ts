// The comparison of the loaded scan with the previous save of its root, read once the scan is done and
// polled while the back end is still computing it. The explore view reads it once and hands it to the
// banner and the tab through a context, so both show the same reply from one poll.
import { createContext, createElement, useContext, useEffect, useState, type ReactNode } from "react";
import { api } from "../api";
import { statusPoller } from "../frame/poll";
import { useStore } from "../store";
import { pollAgain, type ScanChanges } from "./changes";

export const SCAN_CHANGES_POLL_MS = 800;

function useScanChangesPoll(): ScanChanges | null {
  const scanId = useStore((s) => s.scanId);
  const tick = useStore((s) => s.tick);
  const done = useStore((s) => s.progress?.done === true);
  const [value, setValue] = useState<{ scanId: number | null; c: ScanChanges } | null>(null);

  useEffect(() => {
    if (!done || scanId === null) return;
    const p = statusPoller<ScanChanges>(
      () => api.scanChanges(),
      (c) => setValue({ scanId, c: c! }),
      SCAN_CHANGES_POLL_MS,
      { again: (c, replies) => pollAgain(c?.state, replies), onFailure: "keep" },
    );
    p.refresh();
    return () => p.stop();
  }, [done, scanId, tick]);

  if (!done || !value || value.scanId !== scanId) return null;
  return value.c;
}

const ScanChangesContext = createContext<ScanChanges | null>(null);

// Only the readers re-render on a new reply: the children were made by the caller.
export function ScanChangesProvider({ children }: { children: ReactNode }) {
  return createElement(ScanChangesContext.Provider, { value: useScanChangesPoll() }, children);
}

export function useScanChanges(): ScanChanges | null {
  return useContext(ScanChangesContext);
}
