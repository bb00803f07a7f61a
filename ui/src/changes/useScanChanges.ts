// The comparison of the loaded scan with the previous save of its root, read once the scan is done and
// polled while the back end is still computing it.
import { useEffect, useState } from "react";
import { api } from "../api";
import { useStore } from "../store";
import { pollAgain, type ScanChanges } from "./changes";

export function useScanChanges(): ScanChanges | null {
  const scanId = useStore((s) => s.scanId);
  const tick = useStore((s) => s.tick);
  const done = useStore((s) => s.progress?.done === true);
  const [value, setValue] = useState<{ scanId: number | null; c: ScanChanges } | null>(null);

  useEffect(() => {
    if (!done || scanId === null) return;
    let live = true;
    let timer: number | undefined;
    let replies = 0;
    const ask = () => {
      api.scanChanges().then(
        (c: ScanChanges) => {
          if (!live) return;
          replies++;
          setValue({ scanId, c });
          if (pollAgain(c?.state, replies)) timer = window.setTimeout(ask, 800);
        },
        () => {},
      );
    };
    ask();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [done, scanId, tick]);

  if (!done || !value || value.scanId !== scanId) return null;
  return value.c;
}
