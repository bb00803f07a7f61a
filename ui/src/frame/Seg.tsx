// A segmented choice: a radio group of buttons, the chosen one drawn in the selected style.
export interface SegOption<T> {
  value: T;
  label: string;
  title?: string;
}

export function Seg<T>({
  label,
  options,
  value,
  onChoose,
  vertical = false,
  small = false,
}: {
  label: string;
  options: readonly SegOption<T>[];
  value: T | null;
  onChoose: (value: T) => void;
  vertical?: boolean;
  small?: boolean;
}) {
  return (
    <span className={`seg${vertical ? " seg-col" : ""}${small ? " seg-sm" : ""}`} role="radiogroup" aria-label={label}>
      {/* By position: a label may carry a count that changes. */}
      {options.map((o, i) => (
        <button key={i} role="radio" aria-checked={o.value === value} className={o.value === value ? "on" : ""} title={o.title} onClick={() => onChoose(o.value)}>
          {o.label}
        </button>
      ))}
    </span>
  );
}
