// Status polling without React, so its timing can be tested with fake timers; the hooks wrap these.

export interface Poller {
  refresh(): void;
  stop(): void;
}

const isRunning = (v: unknown) => !!v && !!(v as { running?: boolean }).running;

// Reads once per refresh and again `intervalMs` after every reply that says running. A failed read
// stores null. Only the latest refresh's reply is stored, and nothing after stop.
export function statusPoller<T>(fetch: () => Promise<T>, store: (v: T | null) => void, intervalMs: number): Poller {
  let live = true;
  let seq = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const refresh = () => {
    clear();
    const mine = ++seq;
    const mayStore = () => live && mine === seq;
    fetch().then(
      (v) => {
        if (!mayStore()) return;
        store(v);
        if (isRunning(v)) timer = setTimeout(refresh, intervalMs);
      },
      () => {
        if (mayStore()) store(null);
      },
    );
  };
  return {
    refresh,
    stop() {
      live = false;
      clear();
    },
  };
}

export interface JobFollow<T> {
  reply(v: T): void;
  // The first reply that is not running; polling has ended.
  done(v: T): void;
  // `failures` reads in a row failed; polling has ended.
  failed(text: string): void;
}

export interface JobFollowTiming {
  intervalMs: number;
  retryMs: number;
  failures: number;
}

// Follows a job until it stops running. A failed read is retried, so one lost reply does not leave
// a screen waiting for a job that has ended; a status that cannot be read at all is reported.
export function followJob<T>(fetch: () => Promise<T>, on: JobFollow<T>, timing: JobFollowTiming): () => void {
  let live = true;
  let failed = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const read = () => {
    timer = null;
    fetch().then(
      (v) => {
        if (!live) return;
        failed = 0;
        on.reply(v);
        if (isRunning(v)) timer = setTimeout(read, timing.intervalMs);
        else on.done(v);
      },
      (e: unknown) => {
        if (!live) return;
        if (++failed >= timing.failures) on.failed(String(e instanceof Error ? e.message : e));
        else timer = setTimeout(read, timing.retryMs);
      },
    );
  };
  read();
  return () => {
    live = false;
    if (timer) clearTimeout(timer);
  };
}
