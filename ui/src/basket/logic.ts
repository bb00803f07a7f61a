// The basket's pure rules: the add button of a whole list, Shift ranges of tick boxes, the restore
// message and the suggestion totals that the home view and the basket's call to action share.
import { formatCount } from "../format";

export const SHARED_NOTE_BYTES = 50 * 1024 * 1024;

export interface AddButtonState {
  text: string;
  disabled: boolean;
  toAdd: number[] | null;
  inBasket: number[];
}

// `ids` is null while the list is still being read; the button then fetches it before adding.
export function addButtonState(ids: readonly number[] | null, basket: ReadonlySet<number>, label: string): AddButtonState {
  if (ids === null) return { text: label, disabled: false, toAdd: null, inBasket: [] };
  if (ids.length === 0) return { text: label, disabled: true, toAdd: [], inBasket: [] };
  const rest = ids.filter((id) => !basket.has(id));
  const inBasket = ids.filter((id) => basket.has(id));
  if (rest.length === 0) return { text: "✓ 已全部加入", disabled: true, toAdd: [], inBasket };
  if (inBasket.length > 0) return { text: `加入其餘 ${formatCount(rest.length)} 項`, disabled: false, toAdd: rest, inBasket };
  return { text: label, disabled: false, toAdd: rest, inBasket };
}

export function rangeToggle(
  order: readonly number[],
  ticked: ReadonlySet<number>,
  anchor: number | null,
  clicked: number,
  shift: boolean,
): Set<number> {
  const next = new Set(ticked);
  const on = !ticked.has(clicked);
  const a = anchor === null ? -1 : order.indexOf(anchor);
  const b = order.indexOf(clicked);
  if (shift && a >= 0 && b >= 0) {
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) {
      if (on) next.add(order[i]);
      else next.delete(order[i]);
    }
  } else if (on) next.add(clicked);
  else next.delete(clicked);
  return next;
}

export function basketRestoreMessage(missing: number, kept: number): string | null {
  const parts: string[] = [];
  if (missing > 0) parts.push(`${formatCount(missing)} 個項目已經不在了，已從清理籃移除`);
  if (kept > 0) parts.push(`${formatCount(kept)} 個項目已標成「保留」，沒有放回清理籃`);
  return parts.length > 0 ? parts.join("；") : null;
}

// `ids` with `more` appended, first occurrence kept.
export function unionIds(ids: readonly number[], more: readonly number[]): number[] {
  const seen = new Set(ids);
  const out = [...ids];
  for (const id of more) {
    if (!seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
  }
  return out;
}

export interface SuggestionGroup {
  risk: string;
  noDelete?: boolean;
  total: number;
  freed: number | null;
  shared?: number | null;
}

// Only the groups that may be cleaned count; "ready" once every counted group knows its freed bytes.
export function suggestionTotals(groups: readonly SuggestionGroup[]) {
  const counted = groups.filter((g) => g.risk !== "risky" && !g.noDelete);
  const listed = counted.reduce((n, g) => n + g.total, 0);
  const ready = counted.every((g) => typeof g.freed === "number");
  const freed = ready ? counted.reduce((n, g) => n + (g.freed ?? 0), 0) : listed;
  return { listed, freed, shared: listed - freed, ready };
}

// Shared bytes are worth a note only when they are both large and more than a rounding error.
export function sharedWorthNoting(shared: number | null | undefined, total: number): boolean {
  return typeof shared === "number" && shared > SHARED_NOTE_BYTES && shared > total * 0.01;
}

export function sharedNoteShown(g: { shared?: number | null; total: number }): boolean {
  return sharedWorthNoting(g.shared, g.total);
}
