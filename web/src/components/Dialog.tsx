import { useEffect, useId, type ReactNode } from 'react';
import { useHideTooltipOnOpen } from './useHideTooltipOnOpen';

export interface DialogProps {
  eyebrow: string;
  title: ReactNode;
  /** Absent while the dialog must stay: no close button, and the backdrop does nothing. */
  onClose?: () => void;
  /** Dialogs that edit text close on Escape. */
  closeOnEscape?: boolean;
  /** The label of the close button. */
  closeLabel?: string;
  /** The close button's accessible name, when its label is a symbol. */
  closeName?: string;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}

/**
 * The one form of the application's dialogs: a backdrop, a card with an eyebrow
 * line, a title, a close button, a body and a right-aligned action row. A
 * mouse-down on the backdrop itself closes it.
 */
export function Dialog({ eyebrow, title, onClose, closeOnEscape, closeLabel = 'Close', closeName, actions, className, children }: DialogProps) {
  const titleId = useId();
  useHideTooltipOnOpen();
  useEffect(() => {
    if (!closeOnEscape || !onClose) return;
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
        if (event.target === event.currentTarget) onClose?.();
      }}
    >
      <div className={`app-dialog ${className ?? ''}`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="app-dialog-head">
          <div>
            <div className="app-dialog-eyebrow">{eyebrow}</div>
            <h2 id={titleId}>{title}</h2>
          </div>
          {onClose ? (
            <button type="button" className="app-dialog-close" aria-label={closeName} onClick={onClose}>
              {closeLabel}
            </button>
          ) : null}
        </div>
        <div className="app-dialog-body">{children}</div>
        {actions ? <div className="app-dialog-actions">{actions}</div> : null}
      </div>
    </div>
  );
}
