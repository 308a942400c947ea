import { discardQuestion, useDiscardGuard } from '../stores/discardGuard';
import { DangerQuestion } from './DangerQuestion';

/** The question a user action asks before it replaces unsaved edits; rendered by the frame. */
export function DiscardPrompt() {
  const pending = useDiscardGuard((s) => s.pending);
  const discard = useDiscardGuard((s) => s.discard);
  const keepEditing = useDiscardGuard((s) => s.keepEditing);
  if (!pending) return null;
  return (
    <DangerQuestion
      eyebrow="Unsaved changes"
      title={discardQuestion(pending.trigger)}
      confirm="Discard"
      cancel="Keep editing"
      onCancel={keepEditing}
      onConfirm={discard}
    />
  );
}
