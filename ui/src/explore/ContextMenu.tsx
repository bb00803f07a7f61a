// The item context menu of the list and the tree. Entries whose command is not built yet are left out;
// with no entry at all the menu does not open.
import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { addToBasket, takeOutOfBasket } from "../basket/actions";
import { planDeletion } from "../delete/actions";
import { getState, setState, showToast, useStore } from "../store";
import { copyRows } from "../export/export";
import { setTagKind } from "../tags/tags";
import { hasCommand } from "./available";

interface Entry {
  label: string;
  title?: string;
  hint?: string;
  disabled?: boolean;
  danger?: boolean;
  strong?: boolean;
  run: () => void;
  sepAfter?: boolean;
}

const fail = (e: unknown) => showToast(String(e));

function entriesFor(ids: number[], info: any, mode: string): Entry[] {
  const one = ids.length === 1;
  const id = ids[0];
  const out: Entry[] = [];
  const sep = () => {
    if (out.length > 0) out[out.length - 1].sepAfter = true;
  };
  if (hasCommand("open_item")) out.push({ label: "開啟", disabled: !one, run: () => api.openItem(id).catch(fail) });
  if (hasCommand("explain_item")) {
    out.push({ label: "這是什麼？能刪嗎？", strong: true, disabled: !one, run: () => setState({ explain: id }) });
  }
  if (hasCommand("reveal_item")) {
    out.push({ label: "在檔案管理員中顯示", disabled: !one, run: () => api.revealItem(id).catch(fail) });
  }
  if (hasCommand("copy_rows")) {
    out.push({
      label: "複製",
      hint: "Ctrl+C",
      title: "名稱、大小、檔案數、日期、路徑；貼到 Excel 會分欄",
      run: () => void copyRows(ids),
    });
  }
  if (one && hasCommand("copy_path")) {
    out.push({ label: "複製路徑", run: () => api.copyPath(id).then((p) => showToast(`已複製路徑：${p}`), fail) });
  } else if (!one && hasCommand("copy_paths")) {
    out.push({
      label: `複製 ${ids.length} 個路徑`,
      run: () => api.copyPaths(ids).then((n) => showToast(n === 1 ? "已複製路徑" : `已複製 ${n} 個路徑（一行一個）`), fail),
    });
  }
  sep();
  if (one && hasCommand("refresh_folder")) {
    out.push({
      label: "重新整理這個資料夾",
      run: () =>
        api.refreshFolder(id).then((n) => {
          showToast(`已重新整理這個資料夾（${n} 個檔案）`);
          setState({ tick: getState().tick + 1 });
        }, fail),
    });
  }
  if (hasCommand("basket_summary")) {
    const basket = getState().basket;
    if (ids.every((i) => basket.includes(i))) out.push({ label: "從清理籃拿出", run: () => takeOutOfBasket(ids) });
    else out.push({ label: "加入清理籃", run: () => void addToBasket(ids) });
  }
  if (hasCommand("move_plan") && one && info && info.isDir && !info.linkTarget) {
    out.push({
      label: "搬到別顆磁碟…",
      title: "搬到另一顆磁碟，原位置留捷徑，程式照常找得到",
      run: () => setState({ dialog: { kind: "move", id } }),
    });
  }
  if (hasCommand("move_back_start") && one && info && info.linkTarget) {
    out.push({ label: "搬回來…", title: `現在放在 ${info.linkTarget}`, run: () => setState({ dialog: { kind: "move", id, back: true } }) });
  }
  if (hasCommand("compress_start") && mode === "advanced" && one && info && info.isDir && !info.linkTarget) {
    out.push({
      label: info.compressed ? "解除壓縮" : "壓縮以節省空間（系統內建，檔案照常使用）",
      title: info.compressed ? undefined : "系統內建的 btrfs 壓縮；檔案照常使用",
      run: () => setState({ dialog: { kind: "compress", id, name: info.name, on: !info.compressed } }),
    });
  }
  sep();
  if (hasCommand("set_tag")) {
    const tag = (kind: number) => () => void setTagKind(ids, kind);
    out.push({ label: "標記為保留", title: "不會出現在清理建議，重複檔也不會自動勾選", run: tag(1) });
    out.push({ label: "標記為待檢視", title: "提醒自己之後再看", run: tag(2) });
    out.push({ label: "取消標記", run: tag(0), sepAfter: true });
  }
  sep();
  if (hasCommand("plan_delete")) out.push({ label: "刪除…", danger: true, run: () => void planDeletion(ids) });
  if (out.length > 0) out[out.length - 1].sepAfter = false;
  return out;
}

export function openMenuFor(x: number, y: number, ids: number[]): void {
  // Without node info only the entries that need none can be known; the menu opens only if one exists.
  if (entriesFor(ids, { isDir: true, linkTarget: "x", compressed: false }, "advanced").length === 0) return;
  setState({ menu: { x, y, ids } });
}

export function ContextMenu() {
  const menu = useStore((s) => s.menu);
  const mode = useStore((s) => s.mode);
  const ref = useRef<HTMLDivElement>(null);
  const [info, setInfo] = useState<{ menu: unknown; value: any } | null>(null);

  useEffect(() => {
    if (!menu) return;
    const close = () => setState({ menu: null });
    const down = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        close();
      }
    };
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", key, true);
    window.addEventListener("blur", close);
    let live = true;
    if (menu.ids.length === 1) {
      api.nodeInfo(menu.ids[0]).then(
        (v) => {
          if (live && getState().menu === menu) setInfo({ menu, value: v });
        },
        () => {
          if (live && getState().menu === menu) setInfo({ menu, value: null });
        },
      );
    }
    return () => {
      live = false;
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("blur", close);
    };
  }, [menu]);

  if (!menu) return null;
  // A single item's entries depend on its info; showing the menu before it arrives would shift the
  // entries under the pointer when the folder-only ones appear.
  if (menu.ids.length === 1 && info?.menu !== menu) return null;
  const nodeInfo = info && info.menu === menu ? info.value : null;
  const entries = entriesFor(menu.ids, nodeInfo, mode);
  const x = Math.min(menu.x, window.innerWidth - 230);
  const y = Math.min(menu.y, window.innerHeight - 450);
  return (
    <div ref={ref} className="popup-menu context-menu" role="menu" style={{ left: x, top: y }}>
      {menu.ids.length > 1 ? <div className="menu-head">已選取 {menu.ids.length} 項</div> : null}
      {entries.map((e, i) => (
        <div key={i}>
          <button
            role="menuitem"
            className={`menu-item${e.danger ? " danger" : ""}${e.strong ? " strong" : ""}`}
            title={e.title}
            disabled={e.disabled}
            onClick={() => {
              setState({ menu: null });
              e.run();
            }}
          >
            <span>{e.label}</span>
            {e.hint ? <kbd>{e.hint}</kbd> : null}
          </button>
          {e.sepAfter ? <div className="menu-sep" /> : null}
        </div>
      ))}
    </div>
  );
}
