import { discardQuestion, useDiscardGuard } from '../stores/discardGuard';
import { Dialog } from './Dialog';

/** The question a user action asks before it replaces unsaved edits; rendered by the frame. */
export function DiscardPrompt() {
  const pending = useDiscardGuard((s) => s.pending);
  const discard = useDiscardGuard((s) => s.discard);
  const keepEditing = useDiscardGuard((s) => s.keepEditing);
  if (!pending) return null;
  return (
    <Dialog
      eyebrow="Unsaved changes"
      title={discardQuestion(pending.trigger)}
      onClose={keepEditing}
      closeOnEscape
      closeLabel="✕"
      closeName="Close"
      actions={
        <>
          <button type="button" onClick={keepEditing}>
            Keep editing
          </button>
          <button type="button" className="danger" onClick={discard}>
            Discard
          </button>
        </>
      }
    />
  );
}
