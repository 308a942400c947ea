import { useEffect, useId, type ReactNode } from 'react';

export interface DialogProps {
  eyebrow: string;
  title: ReactNode;
  onClose(): void;
  /** Dialogs that edit text close on Escape. */
  closeOnEscape?: boolean;
  /** The label of the close button. */
  closeLabel?: string;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}

/**
 * The one form of the application's dialogs: a backdrop, a card with an eyebrow
 * line, a title, a close button, a body and a right-aligned action row. A
 * mouse-down on the backdrop itself closes it.
 */
export function Dialog({ eyebrow, title, onClose, closeOnEscape, closeLabel = 'Close', actions, className, children }: DialogProps) {
  const titleId = useId();
  useEffect(() => {
    if (!closeOnEscape) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [closeOnEscape, onClose]);

  return (
    <div
      className="app-dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className={`app-dialog ${className ?? ''}`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="app-dialog-head">
          <div>
            <div className="app-dialog-eyebrow">{eyebrow}</div>
            <h2 id={titleId}>{title}</h2>
          </div>
          <button type="button" className="app-dialog-close" onClick={onClose}>
            {closeLabel}
          </button>
        </div>
        <div className="app-dialog-body">{children}</div>
        {actions ? <div className="app-dialog-actions">{actions}</div> : null}
      </div>
    </div>
  );
}
