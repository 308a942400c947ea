// The window closing (its close button, the menu's Quit) while the Show Editor
// holds unsaved edits asks first, with the same question as any other action
// that would discard them. The shell holds the request until the page answers;
// "asking" tells it the user is being asked, so its short limit, which keeps a
// hung page from holding the window, does not cut the user's answer short.
// Before "close", what the page switched on is switched off (within about 2 s,
// inside the shell's limit: "asking" is never used to buy that time).

import { answerCloseRequest, type CloseAnswer } from '../bridge/native';
import { errorText } from '../bridge/errors';
import { sendOffsBeforeClose } from '../routes/letGo';
import { confirmDiscard, useDiscardGuard } from '../stores/discardGuard';

function answer(value: CloseAnswer): void {
  answerCloseRequest(value).catch((error: unknown) => console.warn(`[shell] close answer "${value}" failed: ${errorText(error)}`));
}

async function closeAfterOffs(): Promise<void> {
  try {
    const left = await sendOffsBeforeClose();
    if (left.length > 0) console.warn(`[shell] closing with offs still owed: ${left.join(', ')}`);
  } finally {
    answer('close');
  }
}

export function onCloseRequested(): void {
  if (useDiscardGuard.getState().unsavedTrigger === null) {
    void closeAfterOffs();
    return;
  }
  answer('asking');
  confirmDiscard(
    () => void closeAfterOffs(),
    () => answer('keep'),
  );
}
