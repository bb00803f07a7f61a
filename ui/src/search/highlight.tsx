// A name with the parts that match the search text marked; names are text nodes, never markup.
import type { ReactNode } from "react";
import { matchPieces } from "./filterLang";

export function highlightMatches(name: string, text: string): ReactNode {
  const pieces = matchPieces(name, text);
  if (!pieces) return name;
  return pieces.map(([t, marked], i) => (marked ? <mark key={i}>{t}</mark> : <span key={i}>{t}</span>));
}
