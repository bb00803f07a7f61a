// Status polling without React, so its timing can be tested with fake timers; the hooks wrap these.
import { errorText } from "../api";

export interface Poller {
  refresh(): void;
  stop(): void;
}

const isRunning = (v: unknown) => !!v && !!(v as { running?: boolean }).running;

export interface PollOptions<T> {
  // Whether to read again after this reply; `reads` counts the reads since the last refresh.
  // By default, while the reply says running.
  again?: (v: T, reads: number) => boolean;
  // A failed read: "clear" stores null; "keep" leaves the last value and stops; "retry" leaves it and
  // reads again if that value still asks for it.
  onFailure?: "clear" | "keep" | "retry";
  // True when a read starts, false once its reply or failure has been handled.
  busy?: (busy: boolean) => void;
}

// Reads once per refresh and again `intervalMs` after every reply that asks for it. Only the latest
// refresh's reply is stored, and nothing after stop.
export function statusPoller<T>(
  fetch: () => Promise<T>,
  store: (v: T | null) => void,
  intervalMs: number,
  options: PollOptions<T> = {},
): Poller {
  const again = options.again ?? isRunning;
  const onFailure = options.onFailure ?? "clear";
  let live = true;
  let seq = 0;
  let reads = 0;
  let last: { v: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const read = () => {
    if (!live) return;
    clear();
    const mine = ++seq;
    const mayStore = () => live && mine === seq;
    reads++;
    options.busy?.(true);
    let request: Promise<T>;
    try {
      request = fetch();
    } catch (e) {
      request = Promise.reject(e);
    }
    request.then(
      (v) => {
        if (!mayStore()) return;
        last = { v };
        store(v);
        options.busy?.(false);
        if (again(v, reads)) timer = setTimeout(read, intervalMs);
      },
      () => {
        if (!mayStore()) return;
        if (onFailure === "clear") {
          last = null;
          store(null);
        }
        options.busy?.(false);
        if (onFailure === "retry" && last && again(last.v, reads)) timer = setTimeout(read, intervalMs);
      },
    );
  };
  return {
    refresh() {
      reads = 0;
      read();
    },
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
        if (++failed >= timing.failures) on.failed(errorText(e));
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
