// "My marks": every stored keep and review mark, also those outside the loaded scan, with reveal and
// removal (which can be undone from the toast).
import { useEffect, useState } from "react";
import { api } from "../api";
import { formatDateTime, formatSize, lastComponent } from "../format";
import { Icon } from "../frame/icons";
import { DoneDialog } from "../frame/ModalDialog";
import { Seg } from "../frame/Seg";
import { bumpTick, setState, showToast } from "../store";
import { parentFolder } from "./history";
import { pageError, TAG_KEEP, TAG_REVIEW } from "./tags";
import "./tags.css";

interface TagEntry {
  path: string;
  kind: number;
  added: number;
  id: number | null;
  size: number | null;
  isDir: boolean;
}


export function TagsDialog() {
  const [list, setList] = useState<TagEntry[]>([]);
  const [kind, setKind] = useState(TAG_KEEP);
  const reload = () => api.tagList().then((l: TagEntry[]) => setList(l), () => setList([]));
  useEffect(() => {
    reload();
  }, []);

  const count = (k: number) => list.filter((t) => (t.kind === TAG_KEEP ? TAG_KEEP : TAG_REVIEW) === k).length;
  const shown = list.filter((t) => (kind === TAG_KEEP ? t.kind === TAG_KEEP : t.kind !== TAG_KEEP));

  const remove = (t: TagEntry) => {
    const name = lastComponent(t.path);
    api.removeTag(t.path).then(() => {
      bumpTick();
      showToast(`${t.kind === TAG_KEEP ? "已取消保留" : "已取消標記"}：${name}`, {
        label: "復原",
        run: () => {
          setState({ toast: null, toastAction: null });
          api.setTagPath(t.path, t.kind).then(() => {
            bumpTick();
            reload();
          }, pageError);
        },
      });
      reload();
    }, pageError);
  };

  return (
    <DoneDialog title="我的標記">
      <Seg
        label="顯示哪一種標記"
        options={[TAG_KEEP, TAG_REVIEW].map((k) => ({ value: k, label: `${k === TAG_KEEP ? "保留" : "待檢視"}（${count(k)}）` }))}
        value={kind}
        onChoose={setKind}
      />
      <p className="muted">標記用路徑記在這台電腦上，重新開啟程式、重新掃描後都還在。標成「保留」的不會出現在清理建議，也不會被自動勾選。</p>
      {shown.length === 0 ? (
        <p className="muted">沒有這種標記。在項目右鍵選「標記為保留」，或按「加入清理籃」旁邊的鎖頭按鈕。</p>
      ) : (
        <ul className="tag-list">
          {shown.map((t) => (
            <li key={t.path} className="tag-row">
              <Icon name={t.kind === TAG_KEEP ? "lock" : "flag"} />
              <span className="tag-where" title={t.path}>
                <b className="name-text">{lastComponent(t.path)}</b>
                <span className="muted name-text path-text">{parentFolder(t.path)}</span>
              </span>
              <span className="num tag-size">{t.id === null ? "不在這次掃描範圍" : formatSize(t.size)}</span>
              <span className="num muted">{formatDateTime(t.added)}</span>
              <button className="btn btn-sm" onClick={() => api.revealPath(t.path).catch(pageError)}>
                開啟所在資料夾
              </button>
              <button className="btn btn-sm btn-quiet" onClick={() => remove(t)}>
                {t.kind === TAG_KEEP ? "取消保留" : "取消標記"}
              </button>
            </li>
          ))}
        </ul>
      )}
    </DoneDialog>
  );
}
