// The modal frame every dialog uses: backdrop, sticky title and action row, Escape and Enter.
import { useEffect, useRef, type ReactNode } from "react";
import { closeDialog } from "../store";

export interface ModalDialogProps {
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  onClose: () => void;
  wide?: boolean;
  onConfirm?: () => void;
  // Names the dialog when its title is more than a name.
  ariaLabel?: string;
  className?: string;
}

// Radio buttons and check boxes do not take Enter as text, so Enter on them still confirms.
function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) return target.type !== "radio" && target.type !== "checkbox";
  return false;
}

let nextId = 0;

export function ModalDialog({ title, children, actions, onClose, wide, onConfirm, ariaLabel, className }: ModalDialogProps) {
  const latest = useRef({ onClose, onConfirm });
  latest.current = { onClose, onConfirm };
  const titleId = useRef(`dlg-title-${++nextId}`).current;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        latest.current.onClose();
      } else if (e.key === "Enter" && latest.current.onConfirm && !isTextEntry(e.target)) {
        e.preventDefault();
        latest.current.onConfirm();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        className={`modal${wide ? " modal-wide" : ""}${className ? ` ${className}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={ariaLabel}
        aria-labelledby={ariaLabel ? undefined : titleId}
        onMouseDown={(e) => e.stopPropagation()}
      >
        <h2 className="modal-title" id={titleId}>
          {title}
        </h2>
        <div className="modal-body">{children}</div>
        {actions && <div className="modal-actions">{actions}</div>}
      </div>
    </div>
  );
}

// Focuses the element whenever `when` turns true.
export function useFocusWhen<T extends HTMLElement>(when: boolean) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (when) ref.current?.focus();
  }, [when]);
  return ref;
}

// Puts the keyboard focus on the dialog's safe button when it opens.
export function useAutoFocus<T extends HTMLElement>() {
  return useFocusWhen<T>(true);
}

// A wide dialog whose one button is the focused "完成"; Escape, Enter and the backdrop close it too.
export function DoneDialog({ title, children }: { title: ReactNode; children?: ReactNode }) {
  return (
    <ModalDialog title={title} wide onClose={closeDialog} onConfirm={closeDialog} actions={<CloseButton label="完成" onClick={closeDialog} />}>
      {children}
    </ModalDialog>
  );
}

// The primary button that closes a dialog, focused when the dialog opens.
export function CloseButton({ label, onClick }: { label: string; onClick: () => void }) {
  const ref = useAutoFocus<HTMLButtonElement>();
  return (
    <button ref={ref} className="btn btn-primary" onClick={onClick}>
      {label}
    </button>
  );
}
