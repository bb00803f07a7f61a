// Polling of a similarity or duplicate job's status: every refresh is numbered and only the reply of
// the latest one is kept, so a slow old reply never overwrites a newer one.
import { useCallback, useEffect, useRef, useState } from "react";

export const JOB_POLL_MS = 300;

export interface PollerOptions {
  intervalMs?: number;
  // A failed read keeps the last status instead of storing null.
  keepOnFailure?: boolean;
}

export class JobPoller<T extends { running?: boolean } | null> {
  status: T | null = null;
  loading = false;
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private fetch: () => Promise<T>,
    private onChange: (status: T | null, loading: boolean) => void,
    private options: PollerOptions = {},
  ) {}

  setFetch(fetch: () => Promise<T>): void {
    this.fetch = fetch;
  }

  refresh(): void {
    if (this.stopped) return;
    this.clearTimer();
    const mine = ++this.seq;
    this.loading = true;
    this.onChange(this.status, true);
    let request: Promise<T>;
    try {
      request = this.fetch();
    } catch (e) {
      request = Promise.reject(e);
    }
    request.then(
      (v) => this.settle(mine, v, false),
      () => this.settle(mine, null, true),
    );
  }

  resume(): void {
    this.stopped = false;
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer();
  }

  private settle(mine: number, v: T | null, failed: boolean): void {
    if (this.stopped || mine !== this.seq) return;
    if (!(failed && this.options.keepOnFailure)) this.status = v;
    this.loading = false;
    this.onChange(this.status, false);
    if (this.status?.running) this.timer = setTimeout(() => this.refresh(), this.options.intervalMs ?? JOB_POLL_MS);
  }

  private clearTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

// (status, refresh, loading); refreshes on mount and whenever the inputs change, and stops polling
// when the screen goes away.
export function useJobStatus<T extends { running?: boolean } | null>(
  fetch: () => Promise<T>,
  inputs: readonly unknown[],
  options: PollerOptions = {},
): [T | null, () => void, boolean] {
  const [state, setState] = useState<{ status: T | null; loading: boolean }>({ status: null, loading: false });
  const poller = useRef<JobPoller<T> | null>(null);
  if (poller.current === null) poller.current = new JobPoller(fetch, (status, loading) => setState({ status, loading }), options);
  poller.current.setFetch(fetch);

  useEffect(() => {
    const p = poller.current!;
    p.resume();
    return () => p.stop();
  }, []);
  useEffect(() => {
    poller.current!.refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);

  const refresh = useCallback(() => poller.current!.refresh(), []);
  return [state.status, refresh, state.loading];
}
