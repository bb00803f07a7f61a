// Copies the page's console, uncaught errors and unhandled rejections into the program's log.

export function formatConsoleArgs(args: readonly unknown[]): string {
  return args.map(formatOne).join(" ");
}

function formatOne(a: unknown): string {
  if (a instanceof Error) return `${a.name}: ${a.message}\n${a.stack ?? ""}`;
  if (typeof a === "string") return a;
  try {
    const json = JSON.stringify(a);
    if (json !== undefined) return json;
  } catch {
    // Cycles and BigInts fall through to the plain form.
  }
  return String(a);
}

type Send = (level: string, message: string) => Promise<unknown>;
const LEVELS = ["log", "info", "warn", "error", "debug"] as const;

export function installConsoleForwarding(
  send: Send,
  con: Console = console,
  target: Pick<Window, "addEventListener"> = window,
): void {
  const quiet = (level: string, message: string) => {
    try {
      send(level, message).catch(() => {});
    } catch {
      // Forwarding must never throw into the page.
    }
  };
  for (const level of LEVELS) {
    const kept = con[level].bind(con);
    con[level] = (...args: unknown[]) => {
      kept(...args);
      quiet(level, formatConsoleArgs(args));
    };
  }
  target.addEventListener("error", (ev: Event) => {
    const e = ev as ErrorEvent;
    let msg = `${e.message} @ ${e.filename}:${e.lineno}:${e.colno}`;
    const stack = (e.error as { stack?: unknown } | null)?.stack;
    if (typeof stack === "string" && stack) msg += `\n${stack}`;
    quiet("uncaught", msg);
  });
  target.addEventListener("unhandledrejection", (ev: Event) => {
    quiet("unhandledrejection", formatConsoleArgs([(ev as PromiseRejectionEvent).reason]));
  });
}
