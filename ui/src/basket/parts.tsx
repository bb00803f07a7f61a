// Small pieces that every screen adding to the basket shares: one item line, the toggle and cancel
// buttons, and the risk chip of a suggestion group.
import type { MouseEvent } from "react";
import { categoryColor } from "../categories";
import { openMenuFor } from "../explore/ContextMenu";
import { Glyph } from "../explore/rowParts";
import { Icon } from "../frame/icons";
import { formatCount, formatSize } from "../format";
import { isDark, useStore } from "../store";
import { TagBadge } from "../tags/TagBadge";
import { rowTagKind } from "../tags/tags";
import { addToBasket, takeOutOfBasket } from "./actions";
import "./basket.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

export function ItemLine({ row, onRemove, action }: { row: any; onRemove?: () => void; action?: React.ReactNode }) {
  const dark = useStore(isDark);
  return (
    <div
      className="item-line"
      title={`${row.folder}/${row.name}`}
      onContextMenu={(e) => {
        e.preventDefault();
        openMenuFor(e.clientX, e.clientY, [row.id]);
      }}
    >
      <Glyph isDir={row.isDir} color={categoryColor(row.cat ?? 0, dark)} />
      <span className="item-line-name">
        <span className="name-text">{row.name}</span>
        <TagBadge kind={rowTagKind(row)} />
        <span className="item-line-folder muted name-text">{row.folder}</span>
      </span>
      <span className="item-line-size num">{formatSize(row.size)}</span>
      {action}
      {onRemove ? (
        <button className="icon-btn icon-btn-sm" title="從清理籃移除" aria-label="從清理籃移除" onClick={onRemove}>
          <Icon name="minus" size={14} />
        </button>
      ) : null}
    </div>
  );
}

export function BasketToggleButton({ id, label = "加入清理籃", stop = false }: { id: number; label?: string; stop?: boolean }) {
  const inBasket = useStore((s) => s.basket.includes(id));
  const click = (e: MouseEvent) => {
    if (stop) e.stopPropagation();
    if (inBasket) takeOutOfBasket([id]);
    else void addToBasket([id]);
  };
  return inBasket ? (
    <button className="btn btn-sm btn-quiet" title="已在清理籃；按一下拿出來" aria-label="從清理籃拿出" onClick={click}>
      ✓ 已在清理籃・拿出
    </button>
  ) : (
    <button className="btn btn-sm" onClick={click}>
      {label}
    </button>
  );
}

export function CancelAddedButton({ ids, allAdded }: { ids: readonly number[]; allAdded: boolean }) {
  if (ids.length === 0) return null;
  return (
    <button
      className="btn btn-sm btn-quiet"
      aria-label={allAdded ? "取消，從清理籃拿出這一組" : undefined}
      onClick={() => takeOutOfBasket(ids)}
    >
      {allAdded ? "取消" : `取消已加入的 ${formatCount(ids.length)} 項`}
    </button>
  );
}

const RISK_LABELS: Record<string, string> = { safe: "安全", review: "建議先看一下", risky: "有風險" };

export function RiskChip({ risk }: { risk: string }) {
  return (
    <span className={`risk-chip risk-${risk}`}>
      <Icon name={risk === "safe" ? "shield" : "warning"} size={13} />
      {RISK_LABELS[risk] ?? risk}
    </span>
  );
}
