// Starting a scan or reopening a saved result: the back end answers with the new scan id, and the page
// switches to a fresh explore state for it in one store update.
import { api } from "../api";
import { frameHooks } from "../frame/hooks";
import { restoreBasketOnce, takePending } from "../scan/progress";
import { EMPTY_FILTER, getState, setState } from "../store";

export interface ScanStarted {
  scanId: number;
  root: string;
}

interface ScanClient {
  startScan(path: string): Promise<ScanStarted>;
  openIndex(root: string): Promise<ScanStarted>;
}

export async function beginScan(path: string, openSaved = false, client: ScanClient = api): Promise<void> {
  console.log(`${openSaved ? "openSaved" : "startScan"} ${path}`);
  if (!openSaved) setState({ connecting: path, error: null });
  let started: ScanStarted;
  try {
    started = openSaved ? await client.openIndex(path) : await client.startScan(path);
  } catch (e) {
    setState({ error: String(e), connecting: null });
    return;
  }
  const first = takePending(started.scanId);
  setState({
    view: "explore",
    scanId: started.scanId,
    root: started.root,
    progress: first,
    tick: getState().tick + 1,
    current: 0,
    history: [0],
    histIndex: 0,
    selected: null,
    selectedPath: [],
    multi: [],
    basket: [],
    search: null,
    filter: EMPTY_FILTER,
    mapFilter: false,
    tab: "map",
    isolateCat: null,
    error: null,
    connecting: null,
  });
  if (first?.done && !first.cancelled) restoreBasketOnce(started.scanId);
}

frameHooks.beginScan = (path) => void beginScan(path);
