import { describe, expect, it, vi } from "vitest";
import { createStore, EMPTY_FILTER, initialState, isDark } from "./store";
import { readSettings, steppedTextSize } from "./settings";
import { keyAction, type KeyInfo } from "./keys";
import { toastDuration } from "./frame/Toast";

const storage = (entries: Record<string, string>) => (key: string) => entries[key] ?? null;

describe("store", () => {
  it("replaces the state object on every update and notifies synchronously", () => {
    const st = createStore({ tick: 0, name: "a", list: [1] });
    const first = st.getState();
    const seen: number[] = [];
    st.subscribe((s, prev) => {
      seen.push(s.tick);
      expect(prev.tick).toBe(s.tick - 1);
    });
    st.setState({ tick: 1 });
    expect(seen).toEqual([1]);
    expect(st.getState()).not.toBe(first);
    expect(first.tick).toBe(0);
    expect(st.getState().list).toBe(first.list);
    st.setState((s) => ({ tick: s.tick + 1 }));
    expect(st.getState()).toMatchObject({ tick: 2, name: "a" });
  });

  it("stops calling a listener once it unsubscribed, even during a notification", () => {
    const st = createStore({ n: 0 });
    const late = vi.fn();
    const off = st.subscribe(() => offLate());
    const offLate = st.subscribe(late);
    st.setState({ n: 1 });
    // The snapshot of listeners is taken before the round, so the second one still ran once.
    expect(late).toHaveBeenCalledTimes(1);
    off();
    st.setState({ n: 2 });
    expect(late).toHaveBeenCalledTimes(1);
  });

  it("starts in the home view with defaults when storage is empty", () => {
    const s = initialState(storage({}), false);
    expect(s).toMatchObject({
      view: "home",
      themePref: "system",
      textSize: "medium",
      mode: "simple",
      mapKind: "treemap",
      filterOpen: false,
      onboarding: true,
      tick: 0,
      history: [0],
      hiddenCols: [],
      dialog: null,
    });
    expect(s.filter).toEqual(EMPTY_FILTER);
    expect(isDark(s)).toBe(false);
    expect(isDark({ ...s, systemDark: true })).toBe(true);
  });

  it.each([
    [{ "dmk.theme": "dark" }, { themePref: "dark" }],
    [{ "dmk.theme": "blue" }, { themePref: "system" }],
    [{ "dmk.textSize": "large" }, { textSize: "large" }],
    [{ "dmk.textSize": "huge" }, { textSize: "medium" }],
    [{ "dmk.mode": "advanced" }, { mode: "advanced" }],
    [{ "dmk.filterOpen": "1" }, { filterOpen: true }],
    [{ "dmk.filterOpen": "0" }, { filterOpen: false }],
    [{ "dmk.hiddenCols": '["類型","修改日期"]' }, { hiddenCols: ["類型", "修改日期"] }],
    [{ "dmk.hiddenCols": "{oops" }, { hiddenCols: [] }],
    [{ "dmk.hiddenCols": '{"a":1}' }, { hiddenCols: [] }],
    [{ "dmk.mapKind": "sunburst" }, { mapKind: "sunburst" }],
    [{ "dmk.mapKind": "pie" }, { mapKind: "treemap" }],
    [{ "dmk.onboarded": "1" }, { onboarding: false }],
  ])("reads %j", (entries, expected) => {
    expect(readSettings(storage(entries))).toMatchObject(expected);
  });

  it("theme follows the preference unless it is system", () => {
    expect(isDark({ themePref: "dark", systemDark: false })).toBe(true);
    expect(isDark({ themePref: "light", systemDark: true })).toBe(false);
  });
});

describe("text size steps", () => {
  it.each([
    ["large", 1, null],
    ["medium", 0, null],
    ["medium", -1, "small"],
    ["small", -1, null],
    ["small", 1, "medium"],
    ["large", 0, "medium"],
    ["medium", 1, "large"],
  ] as const)("%s %s -> %s", (from, step, to) => expect(steppedTextSize(from, step)).toBe(to));
});

describe("toast duration", () => {
  it("grows with long texts and is fixed with an action", () => {
    expect(toastDuration("a".repeat(50), false)).toBe(3800);
    expect(toastDuration("字級：小", false)).toBe(2600);
    expect(toastDuration("x", true)).toBe(6000);
    expect(toastDuration("x".repeat(100), true)).toBe(6000);
    // Counted in characters, not UTF-16 units.
    expect(toastDuration("😀".repeat(31), false)).toBe(2660);
  });
});

describe("keyboard", () => {
  const key = (k: Partial<KeyInfo>): KeyInfo => ({
    key: "",
    ctrlKey: false,
    altKey: false,
    inTextField: false,
    textSelected: false,
    ...k,
  });
  const explore = { view: "explore" as const, dialog: null, menu: null, selected: 5, multi: [] };
  const home = { ...explore, view: "home" as const, selected: null };

  it.each([
    [key({ key: "+", ctrlKey: true }), home, { kind: "textSize", step: 1 }],
    [key({ key: "=", ctrlKey: true }), home, { kind: "textSize", step: 1 }],
    [key({ key: "-", ctrlKey: true }), { ...explore, dialog: { kind: "help" } }, { kind: "textSize", step: -1 }],
    [key({ key: "0", ctrlKey: true }), home, { kind: "textSize", step: 0 }],
    [key({ key: "0", ctrlKey: true, altKey: true }), home, null],
    [key({ key: "F1" }), { ...explore, dialog: { kind: "about" } }, { kind: "help" }],
    [key({ key: "F", ctrlKey: true }), explore, { kind: "focusSearch" }],
    [key({ key: "f", ctrlKey: true, inTextField: true }), explore, { kind: "focusSearch" }],
    [key({ key: "ArrowLeft", altKey: true }), explore, { kind: "back" }],
    [key({ key: "ArrowRight", altKey: true }), explore, { kind: "forward" }],
    [key({ key: "Backspace" }), explore, { kind: "up" }],
    [key({ key: "Backspace", inTextField: true }), explore, null],
    [key({ key: "Backspace" }), home, null],
    [key({ key: "Backspace" }), { ...explore, dialog: { kind: "help" } }, null],
    [key({ key: "Delete" }), explore, { kind: "delete" }],
    [key({ key: "Escape" }), explore, { kind: "clearSelection" }],
    [key({ key: "Escape" }), { ...explore, menu: { x: 1 } }, null],
    [key({ key: "Escape" }), { ...explore, selected: null }, null],
    [key({ key: "c", ctrlKey: true }), explore, { kind: "copyRows" }],
    [key({ key: "C", ctrlKey: true }), { ...explore, selected: null, multi: [1, 2] }, { kind: "copyRows" }],
    [key({ key: "c", ctrlKey: true, textSelected: true }), explore, null],
    [key({ key: "c", ctrlKey: true }), { ...explore, selected: null }, null],
    [key({ key: "a" }), explore, null],
  ])("%j in %j", (k, s, action) => expect(keyAction(k, s)).toEqual(action));
});
