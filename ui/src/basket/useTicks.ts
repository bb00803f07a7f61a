// Ticked ids with one Shift-click anchor: a range runs from the last clicked id to this one.
import { useRef, useState } from "react";
import { rangeToggle } from "./logic";

export function useTicks() {
  const [ticked, setTicked] = useState<Set<number>>(() => new Set());
  const anchor = useRef<number | null>(null);
  const click = (order: readonly number[], id: number, shift: boolean) => {
    const from = anchor.current;
    setTicked((t) => rangeToggle(order, t, from, id, shift));
    anchor.current = id;
  };
  const replace = (ids: Iterable<number>) => {
    anchor.current = null;
    setTicked(new Set(ids));
  };
  return { ticked, click, replace };
}

export type Ticks = ReturnType<typeof useTicks>;
