// Polls a long job's status command: once when the inputs change, then `intervalMs` (400 ms unless
// given) after every reply that asks for it. The returned refresh is for right after the screen
// starts its job; with `trackLoading`, `loading` is true while a read is out (otherwise always false,
// which spares a render per read).
import { useCallback, useEffect, useRef, useState } from "react";
import { statusPoller, type Poller, type PollOptions } from "./poll";

export const STATUS_POLL_MS = 400;
// The duplicate and similarity finders move their bars in small steps.
export const FINDER_POLL_MS = 300;

export interface StatusPollOptions<T> extends Omit<PollOptions<T>, "busy"> {
  intervalMs?: number;
  trackLoading?: boolean;
}

export function useStatusPoll<T>(
  fetch: () => Promise<T>,
  inputs: readonly unknown[],
  { intervalMs = STATUS_POLL_MS, trackLoading = false, ...options }: StatusPollOptions<T> = {},
): [T | null, () => void, boolean] {
  const [status, setStatus] = useState<T | null>(null);
  const [loading, setLoading] = useState(false);
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const poller = useRef<Poller | null>(null);

  useEffect(() => {
    const p = statusPoller(() => fetchRef.current(), setStatus, intervalMs, { ...options, busy: trackLoading ? setLoading : undefined });
    poller.current = p;
    p.refresh();
    return () => {
      p.stop();
      if (poller.current === p) poller.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);

  const refresh = useCallback(() => poller.current?.refresh(), []);
  return [status, refresh, loading];
}
