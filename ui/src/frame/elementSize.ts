// The size of an element, followed with a resize observer from the moment the element is mounted, and
// the page's debug global that panes write their diagnostics into.
import { useLayoutEffect, useState } from "react";

export function useElementSize(el: HTMLElement | null): { w: number; h: number } {
  const [box, setBox] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    if (!el) return;
    const read = () => {
      const r = el.getBoundingClientRect();
      setBox((b) => (b.w === r.width && b.h === r.height ? b : { w: r.width, h: r.height }));
    };
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [el]);
  return box;
}

export function debugGlobal(): Record<string, unknown> {
  const w = window as unknown as { __dmk?: Record<string, unknown> };
  return (w.__dmk ??= {});
}
