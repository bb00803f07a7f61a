// Page-wide keyboard shortcuts: which action a key press asks for, decided from the key and the store.
import type { UiState } from "./store";

export interface KeyInfo {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey?: boolean;
  // The key was typed into an input element.
  inTextField: boolean;
  // Some text of the page is selected.
  textSelected: boolean;
}

export type KeyAction =
  | { kind: "textSize"; step: -1 | 0 | 1 }
  | { kind: "help" }
  | { kind: "focusSearch" }
  | { kind: "back" }
  | { kind: "forward" }
  | { kind: "up" }
  | { kind: "delete" }
  | { kind: "clearSelection" }
  | { kind: "copyRows" };

type Pick_ = Pick<UiState, "view" | "dialog" | "menu" | "selected" | "multi">;

export function selectedIdsOf(s: Pick<UiState, "selected" | "multi">): number[] {
  if (s.multi.length > 0) return s.multi;
  return s.selected === null ? [] : [s.selected];
}

export function keyAction(k: KeyInfo, s: Pick_): KeyAction | null {
  if (k.ctrlKey && !k.altKey) {
    if (k.key === "+" || k.key === "=") return { kind: "textSize", step: 1 };
    if (k.key === "-") return { kind: "textSize", step: -1 };
    if (k.key === "0") return { kind: "textSize", step: 0 };
  }
  if (k.key === "F1") return { kind: "help" };
  if (s.view !== "explore" || s.dialog !== null) return null;

  const lower = k.key.length === 1 ? k.key.toLowerCase() : k.key;
  if (k.ctrlKey && lower === "f") return { kind: "focusSearch" };
  if (k.altKey && k.key === "ArrowLeft") return { kind: "back" };
  if (k.altKey && k.key === "ArrowRight") return { kind: "forward" };
  if (k.inTextField) return null;
  if (k.key === "Backspace") return { kind: "up" };
  if (k.key === "Delete") return { kind: "delete" };
  if (k.key === "Escape" && s.menu === null && (s.selected !== null || s.multi.length > 0)) {
    return { kind: "clearSelection" };
  }
  if (k.ctrlKey && lower === "c" && !k.textSelected && selectedIdsOf(s).length > 0) return { kind: "copyRows" };
  return null;
}

// The explore view registers what its keys do; until it is loaded those keys do nothing.
export interface ExploreKeyHandlers {
  focusSearch(): void;
  goBack(): void;
  goForward(): void;
  goUp(): void;
  planDeletion(ids: number[]): void;
  clearSelection(): void;
  copyRows(ids: number[]): void;
}

export const exploreKeys: Partial<ExploreKeyHandlers> = {};
