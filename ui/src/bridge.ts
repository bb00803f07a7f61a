// The one place that knows the transport: commands are same-origin POSTs to /ipc/<name>; events come
// from the window's evaluate-JavaScript hook (window.__dmkEmit) or, under the test host, from /events.

export type Reply = unknown;
export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

// "window": the desktop window (app: scheme). "host": the test host, which hands out a token in the
// page address. "none": a plain browser, where there is nobody to talk to but the page still runs.
export type BridgeKind = "window" | "host" | "none";

export interface ShellDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export interface Bridge {
  kind: BridgeKind;
  invoke(name: string, args: Record<string, unknown>): Promise<Reply>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  setZoom(factor: number): Promise<void>;
  setTheme(theme: "light" | "dark" | null): Promise<void>;
  openDialog(options: ShellDialogOptions): Promise<string | string[] | null>;
  saveDialog(options: ShellDialogOptions): Promise<string | null>;
}

declare global {
  interface Window {
    __dmkEmit?: (event: string, payload: unknown) => void;
  }
}

const TOKEN_HEADER = "X-Token";

function detectKind(loc: Location): { kind: BridgeKind; token: string | null } {
  if (loc.protocol === "app:") return { kind: "window", token: null };
  const token = new URLSearchParams(loc.search).get("token");
  if (token) return { kind: "host", token };
  return { kind: "none", token: null };
}

async function post(path: string, args: unknown, token: string | null): Promise<Reply> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers[TOKEN_HEADER] = token;
  let res: Response;
  try {
    res = await fetch(path, { method: "POST", headers, body: JSON.stringify(args ?? {}) });
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
  if (!res.ok) throw await res.text();
  const type = res.headers.get("Content-Type") ?? "";
  if (type.startsWith("application/octet-stream")) return res.arrayBuffer();
  const text = await res.text();
  return text === "" ? null : JSON.parse(text);
}

export function createBridge(loc: Location = window.location): Bridge {
  const { kind, token } = detectKind(loc);
  const handlers = new Map<string, Set<EventHandler>>();
  let source: EventSource | null = null;
  const sourced = new Set<string>();

  const emit = (event: string, payload: unknown) => {
    for (const h of [...(handlers.get(event) ?? [])]) h(payload);
  };
  // Installed in every mode: the window calls it, and tests may call it to inject an event.
  window.__dmkEmit = emit;

  const followStream = (event: string) => {
    if (kind !== "host" || sourced.has(event)) return;
    source ??= new EventSource(`/events?token=${encodeURIComponent(token ?? "")}`);
    sourced.add(event);
    source.addEventListener(event, (e) => {
      const data = (e as MessageEvent).data;
      emit(event, typeof data === "string" && data !== "" ? JSON.parse(data) : null);
    });
  };

  const shell = (name: string, args: unknown) => post(`/shell/${name}`, args, token);

  return {
    kind,
    invoke(name, args) {
      if (kind === "none") return Promise.reject("no back end");
      return post(`/ipc/${name}`, args, token);
    },
    async listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      followStream(event);
      return () => {
        set.delete(handler);
      };
    },
    async setZoom(factor) {
      if (kind === "window") {
        await shell("set_zoom", { factor });
      } else {
        // Outside the window the page zooms itself, so text size looks the same in browser tests.
        document.documentElement.style.setProperty("zoom", String(factor));
      }
    },
    async setTheme(theme) {
      if (kind === "window") await shell("set_theme", { theme });
    },
    async openDialog(options) {
      return (await shell("dialog_open", options)) as string | string[] | null;
    },
    async saveDialog(options) {
      return (await shell("dialog_save", options)) as string | null;
    },
  };
}

let current: Bridge | null = null;

// Process-wide slot: the page has exactly one bridge.
export function bridge(): Bridge {
  current ??= createBridge();
  return current;
}
