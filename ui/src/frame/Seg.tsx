// A segmented choice: a radio group of buttons, the chosen one drawn in the selected style.
export interface SegOption<T> {
  value: T;
  label: string;
}

export function Seg<T>({
  label,
  options,
  value,
  onChoose,
  vertical = false,
}: {
  label: string;
  options: readonly SegOption<T>[];
  value: T | null;
  onChoose: (value: T) => void;
  vertical?: boolean;
}) {
  return (
    <span className={vertical ? "seg seg-col" : "seg"} role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.label}
          role="radio"
          aria-checked={o.value === value}
          className={o.value === value ? "on" : ""}
          onClick={() => onChoose(o.value)}
        >
          {o.label}
        </button>
      ))}
    </span>
  );
}
