// The tag chip of a row and the lock button that sets or clears the keep mark.
import { Icon } from "../frame/icons";
import { keepButtonLook, setTagKind, TAG_KEEP, TAG_REVIEW } from "./tags";
import "./tags.css";

export function TagBadge({ kind }: { kind: number }) {
  if (kind === TAG_KEEP) {
    return (
      <span className="badge tag-badge tag-keep" title="已標記為保留：不會出現在清理建議，也不會被自動勾選">
        <Icon name="lock" size={11} />
        保留
      </span>
    );
  }
  if (kind === TAG_REVIEW) {
    return (
      <span className="badge tag-badge tag-review" title="已標記為待檢視">
        <Icon name="flag" size={11} />
        待檢視
      </span>
    );
  }
  return null;
}

export interface KeepButtonProps {
  ids: number[] | (() => number[]);
  kept: boolean;
  disabled?: boolean;
}

export function KeepButton({ ids, kept, disabled }: KeepButtonProps) {
  const look = keepButtonLook(kept);
  return (
    <button
      className={`icon-btn keep-btn${kept ? " on" : ""}`}
      title={look.title}
      aria-label={look.label}
      aria-pressed={kept}
      disabled={disabled}
      onClick={(e) => {
        e.stopPropagation();
        void setTagKind(typeof ids === "function" ? ids() : ids, look.kind, look.undoKind);
      }}
    >
      <Icon name="lock" />
    </button>
  );
}
