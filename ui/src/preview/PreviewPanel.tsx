// The preview at the top of the explore view's right column: a picture, a video frame or the start of a
// text file for the selected item, with its size and date. Collapsed, it asks nothing of the back end.
import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { hasCommand } from "../explore/available";
import { durationText, formatDateTime, formatSize } from "../format";
import { Icon } from "../frame/icons";
import { ModalDialog, useAutoFocus } from "../frame/ModalDialog";
import { KEYS, readFlagOn, readStored, writeStored } from "../settings";
import { useStore } from "../store";
import { jpegUrl } from "../subscribe";
import "./preview.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

export const PREVIEW_MAX = 560;

export function PreviewPanel() {
  const selected = useStore((s) => s.selected);
  const [open, setOpen] = useState(() => readFlagOn(readStored, KEYS.previewOpen));
  const [wrap, setWrap] = useState(() => readFlagOn(readStored, KEYS.previewWrap));
  const [reply, setReply] = useState<any>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [enlarged, setEnlarged] = useState(false);
  const seq = useRef(0);

  useEffect(() => writeStored(KEYS.previewOpen, open ? "1" : "0"), [open]);
  useEffect(() => writeStored(KEYS.previewWrap, wrap ? "1" : "0"), [wrap]);
  useEffect(() => setEnlarged(false), [selected]);

  useEffect(() => {
    const mine = ++seq.current;
    const live = () => mine === seq.current;
    let release = () => {};
    setReply(null);
    setUrl(null);
    setError(null);
    if (open && selected !== null) {
      const dir = readStored(KEYS.ffmpegDir);
      api.preview(selected, dir).then(
        (r: any) => {
          if (!live()) return;
          setReply(r);
          if (!hasCommand("preview_image") || (r.kind !== "image" && !(r.kind === "video" && r.video))) return;
          api.previewImage(selected, PREVIEW_MAX, dir).then(
            (bytes: ArrayBuffer) => {
              if (!live()) return;
              const made = jpegUrl(bytes);
              release = made.release;
              setUrl(made.url);
            },
            (e: unknown) => live() && setError(String(e)),
          );
        },
        (e: unknown) => live() && setError(String(e)),
      );
    }
    return () => {
      seq.current++;
      release();
    };
  }, [selected, open]);

  const text = reply?.text;
  return (
    <section className="preview-panel" aria-label="預覽">
      <button className="fold-head preview-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name={open ? "down" : "forward"} size={14} />
        <span className="preview-title">預覽</span>
        {open && reply ? <span className="preview-name name-text">{reply.name}</span> : null}
      </button>
      {open ? (
        <div className="preview-body">
          {selected === null ? <p className="muted">選一個檔案就會在這裡預覽。</p> : null}
          {reply?.kind === "other" ? <p className="muted">這種檔案沒有預覽，只顯示基本資訊。</p> : null}
          {hasCommand("preview_image") && (reply?.kind === "image" || reply?.kind === "video") ? (
            url ? (
              <img className="preview-picture" src={url} alt={reply.name} draggable={false} />
            ) : (
              <p className="muted">{reply.note || "載入中…"}</p>
            )
          ) : null}
          {reply?.video ? (
            <p className="preview-line">
              影片 {durationText(reply.video[0])} · {reply.video[1]}×{reply.video[2]}（畫面取自 10% 的位置）
            </p>
          ) : null}
          {text?.binary ? <p className="muted">看起來不是文字檔，無法預覽內容。</p> : null}
          {text && !text.binary ? (
            <>
              <div className="preview-tools">
                <label>
                  <input type="checkbox" checked={wrap} onChange={(e) => setWrap(e.target.checked)} /> 自動換行
                </label>
                <button className="btn-link" onClick={() => setEnlarged(true)}>
                  放大預覽
                </button>
              </div>
              <pre className={`preview-text${wrap ? " wrap" : ""}`}>{text.text}</pre>
              <p className="preview-line muted">
                {textFacts(text)}
                {text.truncated ? "（檔案還有更多內容，只讀了開頭）" : ""}
              </p>
            </>
          ) : null}
          {reply ? (
            <p className="preview-line muted">
              {formatSize(reply.size)} · 修改於 {formatDateTime(reply.mtime)}
            </p>
          ) : null}
          {error ? <p className="preview-error muted">{error}</p> : null}
        </div>
      ) : null}
      {enlarged && reply && text ? <EnlargedText name={reply.name} text={text} wrap={wrap} setWrap={setWrap} onClose={() => setEnlarged(false)} /> : null}
    </section>
  );
}

const textFacts = (t: { encoding: string; lines: number }) => `${t.encoding} · 前 ${t.lines} 行`;

// No actions and no confirm: Enter only presses the focused control.
function EnlargedText(props: { name: string; text: any; wrap: boolean; setWrap: (w: boolean) => void; onClose: () => void }) {
  const close = useAutoFocus<HTMLButtonElement>();
  return (
    <ModalDialog
      wide
      className="preview-modal"
      ariaLabel={`預覽 ${props.name}`}
      onClose={props.onClose}
      title={
        <>
          <b className="name-text">{props.name}</b>
          <span className="muted">{textFacts(props.text)}</span>
          <span className="spacer" />
          <label>
            <input type="checkbox" checked={props.wrap} onChange={(e) => props.setWrap(e.target.checked)} /> 自動換行
          </label>
          <button ref={close} className="btn" onClick={props.onClose}>
            關閉
          </button>
        </>
      }
    >
      <pre className={`preview-text preview-text-big${props.wrap ? " wrap" : ""}`}>{props.text.text}</pre>
    </ModalDialog>
  );
}
