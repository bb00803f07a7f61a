// The delete flow's two actions: asking for a plan (one request at a time) and running the deletion.
import { api } from "../api";
import { exploreKeys } from "../keys";
import { getState, setState } from "../store";

/* eslint-disable @typescript-eslint/no-explicit-any */

let pending: Promise<void> | null = null;

export function planDeletion(ids: readonly number[]): Promise<void> {
  if (ids.length === 0) return Promise.resolve();
  if (pending) return pending;
  setState({ planning: true, menu: null });
  pending = api
    .planDelete([...ids])
    .then(
      (plan) => setState({ dialog: { kind: "delete", plan } }),
      (e: unknown) => setState({ error: String(e) }),
    )
    .finally(() => {
      pending = null;
      setState({ planning: false });
    });
  return pending;
}

// Items the report names as failed, stopped or partial stay in the basket.
export async function runDeletion(ids: readonly number[], permanent: boolean): Promise<any> {
  const report = await api.deleteItems([...ids], permanent);
  const kept = new Set<number>([
    ...(report.failed ?? []).map((f: any) => f.id),
    ...(report.stopped ?? []),
    ...(report.partial ?? []).map((p: any) => p.id),
  ]);
  const gone = new Set(ids.filter((id) => !kept.has(id)));
  const s = getState();
  setState({
    dialog: { kind: "done", report },
    basket: s.basket.filter((id) => !gone.has(id)),
    multi: [],
    selected: null,
    selectedPath: [],
    tick: s.tick + 1,
  });
  return report;
}

exploreKeys.planDeletion = (ids) => void planDeletion(ids);
