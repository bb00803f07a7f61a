// Polls a long job's status command: once when the inputs change, then 400 ms after every reply that
// says running. The returned refresh is for right after the screen starts its job.
import { useCallback, useEffect, useRef, useState } from "react";

export const STATUS_POLL_MS = 400;

/* eslint-disable @typescript-eslint/no-explicit-any */
export function useStatusPoll<T extends { running?: boolean } | null>(
  fetch: () => Promise<T>,
  inputs: readonly unknown[],
): [T | null, () => void] {
  const [status, setStatus] = useState<T | null>(null);
  const live = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seq = useRef(0);
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;

  const refresh = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const mine = ++seq.current;
    fetchRef.current().then(
      (v) => {
        if (!live.current || mine !== seq.current) return;
        setStatus(v);
        if (v && (v as any).running) timer.current = setTimeout(refresh, STATUS_POLL_MS);
      },
      () => {
        if (live.current && mine === seq.current) setStatus(null);
      },
    );
  }, []);

  useEffect(() => {
    live.current = true;
    refresh();
    return () => {
      live.current = false;
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);

  return [status, refresh];
}
