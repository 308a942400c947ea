import { useDeviceLibrary, type LoaderMarks } from '../../../showfiles';
import type { useShowFileActions } from '../../../showfiles/useShowFiles';
import { TriggerAudioDialog } from '../audio/TriggerAudioDialog';
import type { ShowAudioControls } from '../audio/useShowAudioControls';
import { DeviceLibraryDialog, SaveToLibraryPrompt, TriggerInitPrompt } from './LibraryDialogs';

export interface ShowEditorDialogsHostProps {
  ambientControls: ShowAudioControls;
  libraryOpen: boolean;
  closeLibrary(): void;
  actions: Pick<ReturnType<typeof useShowFileActions>, 'executeSaveTriggerToLibrary' | 'handleInitTriggerFromController'>;
  marks: LoaderMarks;
}

/** The dialogs the application frame keeps at all times; each shows only when opened. */
export function ShowEditorDialogsHost({ ambientControls, libraryOpen, closeLibrary, actions, marks }: ShowEditorDialogsHostProps) {
  const library = useDeviceLibrary({ marks, activeTab: null });
  return (
    <>
      <SaveToLibraryPrompt executeSaveTriggerToLibrary={actions.executeSaveTriggerToLibrary} listing={library} />
      <DeviceLibraryDialog open={libraryOpen} onClose={closeLibrary} listing={library} openLibraryFile={library.openLibraryFile} />
      <TriggerInitPrompt handleInitTriggerFromController={actions.handleInitTriggerFromController} />
      <TriggerAudioDialog controls={ambientControls} />
    </>
  );
}
