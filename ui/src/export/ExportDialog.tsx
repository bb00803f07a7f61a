// The "匯出…" button every exporting screen shows, and the dialog that picks a format, a place, and
// reports where the file went.
import { useState } from "react";
import { api, shell } from "../api";
import { useAutoFocus, ModalDialog } from "../frame/ModalDialog";
import { closeDialog, setState, type Dialog } from "../store";
import { exportFileName, exportFormats, exportPath, type ExportFormat, type ExportSource } from "./export";
import "./export.css";

export function ExportButton({ source, small = false }: { source: () => Promise<ExportSource | null> | ExportSource | null; small?: boolean }) {
  return (
    <button
      type="button"
      className={small ? "btn btn-sm btn-quiet export-btn" : "btn btn-sm export-btn"}
      title="存成 Excel、CSV 或 HTML 報告"
      onClick={async () => {
        const s = await source();
        if (s) setState({ dialog: { kind: "export", source: s } });
      }}
    >
      匯出…
    </button>
  );
}

async function targetPath(fmt: ExportFormat, name: string): Promise<string | null> {
  const file = exportFileName(name, fmt.ext, new Date());
  const dir = await api.exportDir().catch(() => null);
  if (dir) return exportPath(dir, file);
  return shell.saveDialog({ defaultPath: file, filters: [{ name: fmt.title, extensions: [fmt.ext] }] }).catch(() => null);
}

export function ExportDialog({ dialog }: { dialog: Dialog }) {
  const source = dialog.source as ExportSource;
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<{ path: string; rows: number } | null>(null);
  const cancelRef = useAutoFocus<HTMLButtonElement>();

  const choose = async (fmt: ExportFormat) => {
    setError(null);
    const path = await targetPath(fmt, source.name);
    if (!path) return;
    setBusy(fmt.id);
    try {
      const r =
        source.kind === "list"
          ? await api.exportList(source.id, fmt.id, path)
          : await api.exportTable(await source.table(), fmt.id, path, source.reportRoot);
      setDone({ path: r.path, rows: r.rows });
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(null);
    }
  };

  if (done) return <ExportDone done={done} />;
  return (
    <ModalDialog
      title={`匯出「${source.name}」`}
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <button ref={cancelRef} type="button" className="btn" onClick={closeDialog}>
          取消
        </button>
      }
    >
      <p>選一種格式，接著選要存在哪裡。</p>
      <div className="export-choices">
        {exportFormats.map((f) => (
          <button key={f.id} type="button" className="export-choice" disabled={busy !== null} onClick={() => void choose(f)}>
            <span className={`export-badge export-badge-${f.id}`}>{f.ext.toUpperCase()}</span>
            <span className="export-choice-text">
              <b>{busy === f.id ? "匯出中…" : f.title}</b>
              <span className="muted">{f.desc}</span>
            </span>
          </button>
        ))}
      </div>
      {error ? (
        <p className="export-error" role="alert">
          {error}
        </p>
      ) : null}
    </ModalDialog>
  );
}

function ExportDone({ done }: { done: { path: string; rows: number } }) {
  const okRef = useAutoFocus<HTMLButtonElement>();
  return (
    <ModalDialog
      title="已匯出"
      onClose={closeDialog}
      onConfirm={closeDialog}
      actions={
        <>
          <button type="button" className="btn" onClick={() => api.revealPath(done.path).catch(() => {})}>
            在檔案管理員中顯示
          </button>
          <button ref={okRef} type="button" className="btn btn-primary" onClick={closeDialog}>
            完成
          </button>
        </>
      }
    >
      <p>
        {done.rows} 筆存到：
        <br />
        <code className="selectable">{done.path}</code>
      </p>
    </ModalDialog>
  );
}
