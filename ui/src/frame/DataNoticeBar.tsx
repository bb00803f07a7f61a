// The one-shot notice about moving the data folder at start-up.
import { useEffect, useState } from "react";
import { api } from "../api";

export function DataNoticeBar() {
  const [notice, setNotice] = useState<{ kind: string; message: string } | null>(null);
  useEffect(() => {
    let gone = false;
    api.dataNotice().then(
      (n) => {
        if (!gone && n && n.kind) setNotice({ kind: String(n.kind), message: String(n.message ?? "") });
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  if (!notice) return null;
  return (
    <div className={`corner-bar data-${notice.kind}`} role="status">
      <span className="corner-text">{notice.message}</span>
      <button className="btn-link" onClick={() => setNotice(null)}>
        知道了
      </button>
    </div>
  );
}
