// One block of rows that share a reason: protected, to be careful with, or not deleted.
import { useState } from "react";
import { Icon } from "../frame/icons";
import { formatCount } from "../format";
import type { ReasonGroup } from "./logic";

export type NoteKind = "protected" | "warn" | "failed";

function head(kind: NoteKind, n: number): string {
  if (kind === "protected") return `${formatCount(n)} 個受到保護，不會刪除`;
  if (kind === "warn") return `${formatCount(n)} 個項目要注意`;
  return `${formatCount(n)} 項沒有刪除`;
}

export function ReasonGroupNote({ group, kind }: { group: ReasonGroup; kind: NoteKind }) {
  const [all, setAll] = useState(false);
  const n = group.rows.length;
  const rows = all ? group.rows : group.rows.slice(0, 3);
  return (
    <div className={`reason-note reason-${kind === "warn" ? "warn" : "protected"}`}>
      <div>
        <Icon name={kind === "warn" ? "warning" : "shield"} size={14} /> {head(kind, n)}
        {group.folder ? `（${group.folder}/…）` : ""}：{group.reason}
      </div>
      <ul className="reason-paths">
        {rows.map((r) => (
          <li key={r.id} className="name-text">
            {r.path}
          </li>
        ))}
      </ul>
      {n > 3 ? (
        <button className="btn-link" onClick={() => setAll(!all)}>
          {all ? "收起" : `展開看全部 ${formatCount(n)} 筆`}
        </button>
      ) : null}
    </div>
  );
}
