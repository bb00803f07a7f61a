// Tag kinds and the one action that sets them: the mark, the basket take-out, the toast and its undo.
import { api, errorText } from "../api";
import { formatCount } from "../format";
import { bumpTick, getState, setState, showToast } from "../store";
import { removeFromBasket } from "../basket/actions";
import { unionIds } from "../basket/logic";

export const TAG_NONE = 0;
export const TAG_KEEP = 1;
export const TAG_REVIEW = 2;

// A row shows its own tag, or keep when only an ancestor carries the keep mark.
export function rowTagKind(row: { tag?: number; kept?: boolean }): number {
  return row.tag ? row.tag : row.kept ? TAG_KEEP : TAG_NONE;
}

export function tagToastText(kind: number, name: string, takenOut: number): string {
  const head = kind === TAG_KEEP ? "已標記保留" : kind === TAG_REVIEW ? "已標記待檢視" : "已取消標記";
  const tail = takenOut > 0 ? `（已從清理籃拿出 ${formatCount(takenOut)} 項）` : "";
  return `${head}：${name}${tail}`;
}

export const pageError = (e: unknown) => setState({ error: errorText(e) });

async function shownName(ids: number[]): Promise<string> {
  if (ids.length !== 1) return `${formatCount(ids.length)} 項`;
  try {
    const info = await api.nodeInfo(ids[0]);
    return info?.name ?? "";
  } catch {
    return "";
  }
}

export async function setTagKind(ids: number[], kind: number, undoKind: number = TAG_NONE): Promise<void> {
  if (ids.length === 0) return;
  try {
    await api.setTag(ids, kind);
    const name = await shownName(ids);
    const inBasket = new Set(getState().basket);
    const takenOut = kind === TAG_KEEP ? ids.filter((id) => inBasket.has(id)) : [];
    if (takenOut.length > 0) removeFromBasket(takenOut);
    showToast(tagToastText(kind, name, takenOut.length), {
      label: "復原",
      run: () => {
        setState({ toast: null, toastAction: null });
        if (takenOut.length > 0) setState((s) => ({ basket: unionIds(s.basket, takenOut) }));
        api.setTag(ids, undoKind).then(bumpTick, pageError);
      },
    });
    bumpTick();
  } catch (e) {
    pageError(e);
  }
}

export interface KeepButtonLook {
  title: string;
  label: string;
  kind: number;
  undoKind: number;
}

export function keepButtonLook(kept: boolean): KeepButtonLook {
  return kept
    ? { title: "已標記為保留；按一下取消保留", label: "取消保留", kind: TAG_NONE, undoKind: TAG_KEEP }
    : { title: "標記為保留：不再出現在清理建議，也不會被自動勾選", label: "標記為保留", kind: TAG_KEEP, undoKind: TAG_NONE };
}
