// Building blocks every finder of the duplicates page uses: the scope chips, the job progress, the
// reveal button, and handing ticked items to the basket.
import { type ReactNode } from "react";
import { api } from "../api";
import { addToBasket } from "../basket/actions";
import { KeepButton } from "../tags/TagBadge";
import { Chip } from "../frame/Chip";
import { Icon } from "../frame/icons";
import { percentOf, ProgressBar } from "../frame/ProgressBar";
import { setState, showToast, useStore } from "../store";
import { CONFIRM_ABOVE, isKeepMarked, jobProgressLine, type Scope } from "./logic";

// "只找：" / "只看：" and the size choices of a finder; `extra` chips follow in the same group.
export function SizeChips(props: { label: string; choices: { label: string; bytes: number }[]; value: number; onChange: (bytes: number) => void; children?: ReactNode }) {
  return (
    <span className="dp-chips" role="group" aria-label={props.label}>
      {props.label}：
      {props.choices.map((c) => (
        <Chip key={c.bytes} on={props.value === c.bytes} onClick={() => props.onChange(c.bytes)}>
          {c.label}
        </Chip>
      ))}
      {props.children}
    </span>
  );
}

export function ScopeChips({ scope, onChange }: { scope: Scope; onChange: (s: Scope) => void }) {
  const root = useStore((s) => s.root);
  return (
    <span className="dp-chips" role="group" aria-label="範圍">
      範圍：
      <Chip on={scope === "all"} onClick={() => onChange("all")}>
        整個掃描（{root ?? ""}）
      </Chip>
      <Chip on={scope === "current"} onClick={() => onChange("current")}>
        目前資料夾
      </Chip>
    </span>
  );
}

export interface JobCounters {
  done: number;
  total: number;
  cacheHits?: number;
}

export function JobProgress({ status, label }: { status: JobCounters; label: string }) {
  return (
    <div className="dp-running">
      <ProgressBar pct={percentOf(status.done, status.total)} className="dp-progress" />
      <p className="dp-line muted">{jobProgressLine(label, status.done, status.total, status.cacheHits ?? 0)}</p>
    </div>
  );
}

export function revealItem(id: number): void {
  api.revealItem(id).catch((err: unknown) => showToast(String(err)));
}

export function RevealButton({ id }: { id: number }) {
  return (
    <button
      className="icon-btn icon-btn-sm btn-quiet"
      title="在檔案管理員中顯示"
      aria-label="在檔案管理員中顯示"
      onClick={(e) => {
        e.stopPropagation();
        revealItem(id);
      }}
    >
      <Icon name="folder" />
    </button>
  );
}

// A finder shares one Shift-click anchor across all its groups.
export { useTicks, type Ticks } from "../basket/useTicks";

// Many similar-looking items go into the basket only after the user says they looked at them.
export function addTickedMedia(ids: number[], bytes: number, video: boolean): void {
  if (ids.length > CONFIRM_ABOVE) setState({ dialog: { kind: "confirm-similar", ids, bytes, video } });
  else void addToBasket(ids);
}

export function Chevron({ open }: { open: boolean }) {
  return <Icon name={open ? "down" : "forward"} size={14} />;
}

// The keep button over the ticked items: it clears the mark when every ticked item already has it.
export function TickedKeepButton({ ids, rows }: { ids: number[]; rows: Map<number, { tag?: number; kept?: boolean }> }) {
  const kept = ids.length > 0 && ids.every((id) => {
    const r = rows.get(id);
    return r !== undefined && isKeepMarked(r);
  });
  return <KeepButton ids={ids} kept={kept} disabled={ids.length === 0} />;
}

// "停止" while the job runs, else the finder's own start button.
export function StartStop({ running, onStop, onStart, label }: { running: boolean; onStop: () => void; onStart: () => void; label: string }) {
  return running ? (
    <button className="btn" onClick={onStop}>
      停止
    </button>
  ) : (
    <button className="btn btn-primary" onClick={onStart}>
      {label}
    </button>
  );
}
