// One toast line at the bottom of the window, with an optional action button.
import { useEffect } from "react";
import { setState, useStore } from "../store";

export function toastDuration(text: string, hasAction: boolean): number {
  if (hasAction) return 6000;
  return 2600 + Math.max(0, [...text].length - 30) * 60;
}

export function Toast() {
  const text = useStore((s) => s.toast);
  const action = useStore((s) => s.toastAction);
  useEffect(() => {
    if (text === null) return;
    const t = setTimeout(() => setState({ toast: null, toastAction: null }), toastDuration(text, action !== null));
    return () => clearTimeout(t);
  }, [text, action]);
  if (text === null) return null;
  return (
    <div className="toast" role="status">
      <span className="toast-text">{text}</span>
      {action && (
        <button className="btn-link toast-action" onClick={() => action.run()}>
          {action.label}
        </button>
      )}
    </div>
  );
}
