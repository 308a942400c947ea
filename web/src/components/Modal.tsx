import { useEffect, useId, type ReactNode } from 'react';
import { useHideTooltipOnOpen } from './useHideTooltipOnOpen';

export interface ModalProps {
  title: ReactNode;
  /** Called for a click outside the dialog or Escape; absent while the dialog must stay. */
  onDismiss?: () => void;
  headerExtra?: ReactNode;
  className?: string;
  children: ReactNode;
}

/** A dialog over the screen: labelled by its heading, dismissed by a click outside or Escape. */
export function Modal({ title, onDismiss, headerExtra, className, children }: ModalProps) {
  const headingId = useId();
  useHideTooltipOnOpen();
  useEffect(() => {
    if (!onDismiss) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onDismiss();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onDismiss]);

  return (
    <div
      className="dm-modal-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onDismiss?.();
      }}
    >
      <div className={`dm-modal ${className ?? ''}`} role="dialog" aria-modal="true" aria-labelledby={headingId}>
        <div className="dm-modal-head">
          <h2 id={headingId}>{title}</h2>
          {headerExtra}
        </div>
        {children}
      </div>
    </div>
  );
}
