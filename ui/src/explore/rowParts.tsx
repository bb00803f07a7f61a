// Pieces of a node row shared by the folder list and the folder tree: the glyph and the badges.
import { ExcludedBadge } from "../exclude/ExcludedBadge";
import { useStore } from "../store";
import { TagBadge } from "../tags/TagBadge";
import { rowTagKind } from "../tags/tags";
import type { Row } from "./logic";

export function Glyph({ isDir, open = false, color }: { isDir: boolean; open?: boolean; color: string }) {
  if (isDir) {
    return (
      <svg className="glyph folder-glyph" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
        {open ? (
          <path d="M1.8 4.2c0-.7.5-1.2 1.2-1.2h3l1.5 1.6H13c.7 0 1.2.5 1.2 1.2v1H4.2L2.4 12.6 1.8 12Zm2.4 2.6h11L13 12.8H2.4Z" />
        ) : (
          <path d="M1.8 4.2c0-.7.5-1.2 1.2-1.2h3l1.5 1.6H13c.7 0 1.2.5 1.2 1.2v6.4c0 .7-.5 1.2-1.2 1.2H3c-.7 0-1.2-.5-1.2-1.2Z" />
        )}
      </svg>
    );
  }
  return (
    <svg className="glyph file-glyph" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M4 1.8h5l3 3v9.4H4Z" fill={color} />
    </svg>
  );
}

export function LinkBadge({ row }: { row: Pick<Row, "reparse" | "linkTarget"> }) {
  if (!row.reparse) return null;
  if (row.linkTarget) {
    return (
      <span className="badge" title={`這裡是捷徑，實際放在 ${row.linkTarget}；程式照常找得到`}>
        捷徑 → {row.linkTarget}
      </span>
    );
  }
  return (
    <span className="badge" title="指向別處的捷徑資料夾，大小不重複計算">
      捷徑資料夾
    </span>
  );
}

export function RowBadges({ row }: { row: Row }) {
  const running = useStore((s) => !!s.progress && !s.progress.done);
  return (
    <>
      <TagBadge kind={rowTagKind(row)} />
      {row.pending ? (
        running ? (
          <span className="badge">掃描中</span>
        ) : (
          <span className="badge" title="掃描在讀到這個資料夾之前就停止了，大小沒有算進去">
            沒有掃完
          </span>
        )
      ) : null}
      {row.denied ? <span className="badge badge-warn">沒有權限讀取</span> : null}
      <LinkBadge row={row} />
      {row.excluded ? <ExcludedBadge id={row.id} /> : null}
      {row.compressed ? (
        <span className="badge" title="這個資料夾用系統內建的壓縮（btrfs）存放">
          已壓縮
        </span>
      ) : null}
    </>
  );
}
