// The one progress bar: `pct` from 0 to 100, or null while how much is left is not known.
export function ProgressBar({ pct, label, className }: { pct: number | null; label?: string; className?: string }) {
  const known = pct !== null;
  return (
    <div
      className={`progress${known ? "" : " indeterminate"}${className ? ` ${className}` : ""}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? Math.round(pct) : undefined}
      aria-label={label}
    >
      <div className="progress-fill" style={known ? { width: `${pct}%` } : undefined} />
    </div>
  );
}

// The share of `done` in `total` as a percentage, never above 100; nothing to do reads 0.
export function percentOf(done: number, total: number): number {
  return total > 0 ? Math.min(100, (done / total) * 100) : 0;
}
