// The progress bar and line of a running move or move back.
import { fraction, moveProgressText } from "./move";
import "./move.css";

/* eslint-disable @typescript-eslint/no-explicit-any */

export function MoveProgress({ status }: { status: any | null }) {
  const pct = fraction(status?.doneBytes ?? 0, status?.totalBytes ?? 0) * 100;
  return (
    <div className="move-progress">
      <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(pct)}>
        <div className="progress-fill" style={{ width: `${pct}%` }} />
      </div>
      <div className="move-progress-line num" role="status">
        {moveProgressText(status)}
      </div>
    </div>
  );
}
