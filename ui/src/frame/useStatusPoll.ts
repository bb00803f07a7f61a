// Polls a long job's status command: once when the inputs change, then 400 ms after every reply that
// says running. The returned refresh is for right after the screen starts its job.
import { useCallback, useEffect, useRef, useState } from "react";
import { statusPoller, type Poller } from "./poll";

export const STATUS_POLL_MS = 400;

export function useStatusPoll<T extends { running?: boolean } | null>(
  fetch: () => Promise<T>,
  inputs: readonly unknown[],
): [T | null, () => void] {
  const [status, setStatus] = useState<T | null>(null);
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const poller = useRef<Poller | null>(null);

  useEffect(() => {
    const p = statusPoller(() => fetchRef.current(), setStatus, STATUS_POLL_MS);
    poller.current = p;
    p.refresh();
    return () => {
      p.stop();
      if (poller.current === p) poller.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);

  const refresh = useCallback(() => poller.current?.refresh(), []);
  return [status, refresh];
}
