// Applying a filter: the store's filter, the running search and the tab it shows in.
import { KEYS, writeStored } from "../settings";
import { getState, setState, type Filter } from "../store";
import { filterToQuery, filterToText, isFilterEmpty } from "./filterLang";

export function applyFilter(filter: Filter): void {
  const s = getState();
  if (isFilterEmpty(filter)) {
    setState({ filter, search: null, mapFilter: false, tab: s.tab === "search" ? "map" : s.tab });
    return;
  }
  const label = filterToText(filter);
  const query = filterToQuery(filter, s.current);
  console.log(`filter: ${label}`);
  setState({ filter, search: { label, query }, tab: s.mapFilter ? s.tab : "search" });
}

export function setFilterOpen(open: boolean): void {
  writeStored(KEYS.filterOpen, open ? "1" : "0");
  setState({ filterOpen: open });
}
