// The explore view's store actions (navigation, history, selection, sort and metric) and the node
// info subscription; each action changes the store in one step so every pane sees one state.
import { useEffect, useState } from "react";
import { api } from "../api";
import { selectedIdsOf } from "../keys";
import { KEYS, writeStored } from "../settings";
import { getState, setState, useStore } from "../store";
import { nextMulti, nextSort, parentToShow, pushHistory, stepHistory, type Metric, type SelectMode } from "./logic";
import { noteNavigation } from "./treemapFetch";

interface AncestorItem {
  id: number;
  name: string;
}

export function navigate(id: number): void {
  const s = getState();
  const h = pushHistory(s, s.current, id);
  if (!h) return;
  noteNavigation();
  setState({ ...h, current: id });
}

function stepTo(step: -1 | 1): void {
  const s = getState();
  const i = stepHistory(s, step);
  if (i === null) return;
  setState({ histIndex: i, current: s.history[i] });
}

export const goBack = () => stepTo(-1);
export const goForward = () => stepTo(1);

export function goUp(): void {
  const { current, scanId } = getState();
  api.nodeInfo(current).then(
    (info) => {
      const s = getState();
      if (s.scanId !== scanId || s.current !== current) return;
      if (info && typeof info.parent === "number") navigate(info.parent);
    },
    () => {},
  );
}

// When two selections overlap, the one asked for last wins.
let selectSeq = 0;

export function selectNode(id: number | null, source: string, mode: SelectMode = "replace", rangeIds: number[] = []): void {
  const seq = ++selectSeq;
  if (id === null) {
    setState({ selected: null, selectedPath: [], multi: [], selectSource: source });
    return;
  }
  const multi = nextMulti(getState().multi, id, mode, rangeIds);
  const scanId = getState().scanId;
  (api.ancestors(id) as Promise<AncestorItem[]>).then(
    (items) => {
      if (seq !== selectSeq || getState().scanId !== scanId) return;
      const chain = items.map((a) => a.id);
      if (mode === "replace") {
        const to = parentToShow(chain, getState().current);
        if (to !== null) navigate(to);
      }
      setState({ selected: id, selectedPath: chain, selectSource: source, multi });
    },
    () => {},
  );
}

export function revealInMap(id: number): void {
  const seq = ++selectSeq;
  const scanId = getState().scanId;
  (api.ancestors(id) as Promise<AncestorItem[]>).then(
    (items) => {
      if (seq !== selectSeq || getState().scanId !== scanId) return;
      const to = parentToShow(
        items.map((a) => a.id),
        getState().current,
      );
      if (to !== null) navigate(to);
      selectNode(id, "other");
    },
    () => {},
  );
}

export function selectedIds(): number[] {
  return selectedIdsOf(getState());
}

// A row dragged out of the page goes to the system as a file drag: the row, or the selection it is part of.
export function dragOut(e: { preventDefault(): void }, id: number): void {
  e.preventDefault();
  const multi = getState().multi;
  api.startDrag(multi.includes(id) ? multi : [id]).catch(() => {});
}

export function setSort(key: string): void {
  const s = getState();
  setState(nextSort(s.sort, s.desc, key));
}

export function setMetric(m: Metric): void {
  setState({ metric: m, sort: m === "files" ? "files" : m === "alloc" ? "alloc" : "size", desc: true });
}

export function toggleHiddenColumn(label: string): void {
  const hidden = getState().hiddenCols;
  const next = hidden.includes(label) ? hidden.filter((l) => l !== label) : [...hidden, label];
  writeStored(KEYS.hiddenCols, JSON.stringify(next));
  setState({ hiddenCols: next });
}

// Node info of one id, re-read when the id, the scan or the change counter moves; a failed read keeps
// the previous value.
export function useNodeInfo(id: number | null): any {
  const scanId = useStore((s) => s.scanId);
  const tick = useStore((s) => s.tick);
  const [info, setInfo] = useState<{ key: string; value: any } | null>(null);
  const key = `${scanId}|${id}`;
  useEffect(() => {
    if (id === null || scanId === null) return;
    let live = true;
    api.nodeInfo(id).then(
      (v) => {
        if (live) setInfo({ key, value: v });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [id, scanId, tick, key]);
  if (id === null || scanId === null) return null;
  return info && info.key === key ? info.value : null;
}

export const exploreActions = { navigate, selectNode, goBack, goForward, goUp, revealInMap, selectedIds };
