// The one global page store: a plain state object replaced on every update, with synchronous
// listeners and a hook for views that re-render when their selected value changes.
import { useSyncExternalStore } from "react";
import { readSettings, readStored, type MapKind, type Mode, type ReadKey, type TextSize, type ThemePref } from "./settings";

/* eslint-disable @typescript-eslint/no-explicit-any */

export interface Filter {
  cats: number[];
  exts: string[];
  minSize: number | null;
  maxSize: number | null;
  ageDays: number | null;
  scope: "all" | "current";
  empty: boolean;
  installer: boolean;
  text: string;
}

export const EMPTY_FILTER: Filter = {
  cats: [],
  exts: [],
  minSize: null,
  maxSize: null,
  ageDays: null,
  scope: "all",
  empty: false,
  installer: false,
  text: "",
};

export interface Dialog {
  kind: string;
  [input: string]: any;
}

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface UiState {
  view: "home" | "explore";
  themePref: ThemePref;
  textSize: TextSize;
  dismissed: Record<string, number>;
  toastAction: ToastAction | null;
  planning: boolean;
  systemDark: boolean;
  elevated: boolean;
  scanId: number | null;
  root: string | null;
  progress: any | null;
  tick: number;
  current: number;
  history: number[];
  histIndex: number;
  selected: number | null;
  selectedPath: number[];
  selectSource: string;
  sort: string;
  desc: boolean;
  error: string | null;
  connecting: string | null;
  mode: Mode;
  tab: string;
  analysisSub: string;
  isolateCat: number | null;
  multi: number[];
  basket: number[];
  search: { label: string; query: any } | null;
  filter: Filter;
  filterOpen: boolean;
  mapFilter: boolean;
  metric: "size" | "alloc" | "files";
  hiddenCols: string[];
  dupesModels: boolean;
  dupesSub: string;
  dialog: Dialog | null;
  menu: any | null;
  explain: number | null;
  mapKind: MapKind;
  onboarding: boolean;
  toast: string | null;
  updateOffer: any | null;
}

export function initialState(read: ReadKey, systemDark: boolean): UiState {
  const s = readSettings(read);
  return {
    view: "home",
    themePref: s.themePref,
    textSize: s.textSize,
    dismissed: {},
    toastAction: null,
    planning: false,
    systemDark,
    elevated: false,
    scanId: null,
    root: null,
    progress: null,
    tick: 0,
    current: 0,
    history: [0],
    histIndex: 0,
    selected: null,
    selectedPath: [],
    selectSource: "other",
    sort: "size",
    desc: true,
    error: null,
    connecting: null,
    mode: s.mode,
    tab: "map",
    analysisSub: "types",
    isolateCat: null,
    multi: [],
    basket: [],
    search: null,
    filter: EMPTY_FILTER,
    filterOpen: s.filterOpen,
    mapFilter: false,
    metric: "size",
    hiddenCols: s.hiddenCols,
    dupesModels: false,
    dupesSub: "same",
    dialog: null,
    menu: null,
    explain: null,
    mapKind: s.mapKind,
    onboarding: s.onboarding,
    toast: null,
    updateOffer: null,
  };
}

export type Patch<S> = Partial<S> | ((s: S) => Partial<S>);
export type Listener<S> = (state: S, prev: S) => void;

export interface Store<S> {
  getState(): S;
  setState(patch: Patch<S>): void;
  subscribe(listener: Listener<S>): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();
  return {
    getState: () => state,
    setState(patch) {
      const p = typeof patch === "function" ? patch(state) : patch;
      const prev = state;
      state = { ...state, ...p };
      for (const l of [...listeners]) l(state, prev);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
  } catch {
    return false;
  }
}

export const store: Store<UiState> = createStore(initialState(readStored, systemPrefersDark()));
export const getState = store.getState;
export const setState = store.setState;
export const subscribe = store.subscribe;

export function useStore<T>(selector: (s: UiState) => T): T {
  const read = () => selector(store.getState());
  // The same read serves static rendering, which the component tests use.
  return useSyncExternalStore((notify) => store.subscribe(notify), read, read);
}

export function isDark(s: Pick<UiState, "themePref" | "systemDark">): boolean {
  return s.themePref === "system" ? s.systemDark : s.themePref === "dark";
}

export const closeDialog = () => setState({ dialog: null });

// After an action that changed tree data: every pane re-reads.
export const bumpTick = () => setState((s) => ({ tick: s.tick + 1 }));

export function showToast(text: string, action: ToastAction | null = null): void {
  setState({ toast: text, toastAction: action });
}
