// A toggle chip: pressed while `on`.
import type { ReactNode } from "react";

export function Chip(props: { on: boolean; disabled?: boolean; title?: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className={`chip${props.on ? " on" : ""}`} aria-pressed={props.on} disabled={props.disabled} title={props.title} onClick={props.onClick}>
      {props.children}
    </button>
  );
}
