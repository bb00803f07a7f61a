// The basket's actions on the store, its restore after a finished scan and its saver. Loaded with the
// page so the frame's hooks are filled before the first scan ends.
import { api } from "../api";
import { frameHooks } from "../frame/hooks";
import { getState, setState, showToast, subscribe } from "../store";
import { basketRestoreMessage, unionIds } from "./logic";
import { formatCount } from "../format";

/* eslint-disable @typescript-eslint/no-explicit-any */

export const SAVE_DELAY_MS = 800;

let restoredFor: number | null = null;
let lastSaved: readonly number[] | null = null;
let saveTimer: ReturnType<typeof setTimeout> | null = null;

function setBasket(basket: number[]): void {
  setState({ basket });
}

export async function addToBasket(ids: readonly number[], force = false): Promise<void> {
  const had = new Set(getState().basket);
  const fresh = unionIds([], ids).filter((id) => !had.has(id));
  if (fresh.length === 0) return;
  if (!force) {
    let kept: any[] = [];
    try {
      const rows = await api.keptAmong(fresh);
      if (Array.isArray(rows)) kept = rows;
    } catch {
      // The keep check only warns; without its answer the add goes on.
    }
    if (kept.length > 0) {
      setState({ dialog: { kind: "kept-warn", ids: fresh, rows: kept }, menu: null });
      return;
    }
  }
  const before = getState().basket;
  const next = unionIds(before, fresh);
  const added = next.length - before.length;
  if (added === 0) return;
  setBasket(next);
  showToast(`已加入清理籃（${added} 項）`);
  if (added !== 1) return;
  const id = next[next.length - 1];
  // The item counts twice exactly when one of its folders is already in the basket.
  try {
    const chain: any[] = await api.ancestors(id);
    const inBasket = new Set(getState().basket);
    for (let i = chain.length - 1; i >= 0; i--) {
      const a = chain[i];
      if (a.id !== id && inBasket.has(a.id)) {
        showToast(`已包含在「${a.name}」裡，不會重複計算`);
        return;
      }
    }
  } catch {
    // Only the note is lost.
  }
}

export function takeOutOfBasket(ids: readonly number[]): void {
  const basket = getState().basket;
  const inBasket = new Set(basket);
  const taken = unionIds([], ids).filter((id) => inBasket.has(id));
  if (taken.length === 0) return;
  const gone = new Set(taken);
  setBasket(basket.filter((id) => !gone.has(id)));
  showToast(`已從清理籃拿出 ${formatCount(taken.length)} 項`, {
    label: "復原",
    run: () => {
      setBasket(unionIds(getState().basket, taken));
      setState({ toast: null, toastAction: null });
    },
  });
}

export function removeFromBasket(ids: readonly number[]): void {
  const gone = new Set(ids);
  const basket = getState().basket;
  if (!basket.some((id) => gone.has(id))) return;
  setBasket(basket.filter((id) => !gone.has(id)));
}

export function clearBasket(): void {
  setBasket([]);
}

export async function restoreBasket(scanId: number): Promise<void> {
  restoredFor = scanId;
  let reply: any;
  try {
    reply = await api.basketRestore();
  } catch {
    return;
  }
  if (getState().scanId !== scanId) return;
  const ids: number[] = Array.isArray(reply?.ids) ? reply.ids : [];
  const merged = unionIds(getState().basket, ids);
  lastSaved = merged;
  const message = basketRestoreMessage(reply?.missing ?? 0, reply?.kept ?? 0);
  setBasket(merged);
  if (message) showToast(message);
  else if (ids.length > 0) showToast(`已放回上次的清理籃（${formatCount(ids.length)} 項）`);
  if (message) {
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = null;
    api.basketSave(merged).catch((e: unknown) => console.warn(`basket save: ${String(e)}`));
  }
}

// Runs after every store change: a burst of basket changes becomes one save of the last state, and
// nothing is saved before the current scan's basket was restored.
function basketSaver(): void {
  const s = getState();
  if (s.scanId === null || restoredFor !== s.scanId || s.basket === lastSaved) return;
  const basket = s.basket;
  const scanId = s.scanId;
  lastSaved = basket;
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    // Ids belong to one scan: once another has started they would name other items.
    if (getState().scanId !== scanId) return;
    api.basketSave(basket).catch((e: unknown) => console.warn(`basket save: ${String(e)}`));
  }, SAVE_DELAY_MS);
}

let unsubscribe: (() => void) | null = null;

export function startBasketSaver(): void {
  if (!unsubscribe) unsubscribe = subscribe(basketSaver);
}

export function resetBasketForTests(): void {
  restoredFor = null;
  lastSaved = null;
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = null;
}

frameHooks.addToBasket = (ids) => void addToBasket(ids);
frameHooks.restoreBasket = (scanId) => void restoreBasket(scanId);
startBasketSaver();
