// Plain basket edits used when items get a keep mark: no toast, no keep-mark check.
import { getState, setState } from "../store";

export function removeFromBasket(ids: number[]): void {
  const drop = new Set(ids);
  setState((s) => ({ basket: s.basket.filter((id) => !drop.has(id)) }));
}

// Appends without duplicates, in the given order.
export function putBackInBasket(ids: number[]): void {
  const have = new Set(getState().basket);
  const add = ids.filter((id) => !have.has(id));
  if (add.length > 0) setState((s) => ({ basket: [...s.basket, ...add] }));
}
