// The progress bar and line of a running move, move back or compression.
import type { ReactNode } from "react";
import { percentOf, ProgressBar } from "../frame/ProgressBar";
import { moveProgressText } from "./move";
import "./move.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

export function ProgressLine({ done, total, children }: { done: number; total: number; children: ReactNode }) {
  return (
    <div className="move-progress">
      <ProgressBar pct={percentOf(done, total)} />
      <div className="move-progress-line num" role="status">
        {children}
      </div>
    </div>
  );
}

export function MoveProgress({ status }: { status: any | null }) {
  return (
    <ProgressLine done={status?.doneBytes ?? 0} total={status?.totalBytes ?? 0}>
      {moveProgressText(status)}
    </ProgressLine>
  );
}
