// The window closing (its close button, the menu's Quit) while the Show Editor
// holds unsaved edits asks first, with the same question as any other action
// that would discard them. The shell holds the request until the page answers;
// "asking" tells it the user is being asked, so its short limit, which keeps a
// hung page from holding the window, does not cut the user's answer short.

import { answerCloseRequest, type CloseAnswer } from '../bridge/native';
import { errorText } from '../bridge/errors';
import { confirmDiscard, useDiscardGuard } from '../stores/discardGuard';

function answer(value: CloseAnswer): void {
  answerCloseRequest(value).catch((error: unknown) => console.warn(`[shell] close answer "${value}" failed: ${errorText(error)}`));
}

export function onCloseRequested(): void {
  if (useDiscardGuard.getState().unsavedTrigger === null) {
    answer('close');
    return;
  }
  answer('asking');
  confirmDiscard(
    () => answer('close'),
    () => answer('keep'),
  );
}
