import type { ReactNode } from 'react';
import { Dialog } from './Dialog';

/** A question asked before a step that cannot be taken back: its cancel button, Escape or the close button leave things as they are. */
export function DangerQuestion({
  eyebrow,
  title,
  confirm,
  cancel = 'Cancel',
  onCancel,
  onConfirm,
  children,
}: {
  eyebrow: string;
  title: ReactNode;
  confirm: string;
  /** The label of the button that leaves things as they are. */
  cancel?: string;
  onCancel(): void;
  onConfirm(): void;
  children?: ReactNode;
}) {
  return (
    <Dialog
      eyebrow={eyebrow}
      title={title}
      onClose={onCancel}
      closeOnEscape
      closeLabel="✕"
      closeName="Close"
      actions={
        <>
          <button type="button" onClick={onCancel}>
            {cancel}
          </button>
          <button type="button" className="danger" onClick={onConfirm}>
            {confirm}
          </button>
        </>
      }
    >
      {children}
    </Dialog>
  );
}
