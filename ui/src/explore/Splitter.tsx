// A drag handle between two panes: captures the pointer and reports its position while dragging.
import { useRef } from "react";

export function Splitter({ vertical, onMove }: { vertical: boolean; onMove: (x: number, y: number) => void }) {
  const dragging = useRef(false);
  return (
    <div
      className={`splitter ${vertical ? "splitter-v" : "splitter-h"}`}
      role="separator"
      aria-orientation={vertical ? "vertical" : "horizontal"}
      onPointerDown={(e) => {
        dragging.current = true;
        e.currentTarget.setPointerCapture(e.pointerId);
        e.preventDefault();
      }}
      onPointerMove={(e) => {
        if (dragging.current) onMove(e.clientX, e.clientY);
      }}
      onPointerUp={(e) => {
        dragging.current = false;
        e.currentTarget.releasePointerCapture(e.pointerId);
      }}
    />
  );
}
