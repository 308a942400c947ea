import { useMemo, useRef, useState } from 'react';
import type { BleCommandDescriptor } from '../bridge/types';
import type { JobOptions } from '../routes/channel';
import type { TriggerPolicy } from '../model';
import { confirmDiscard } from '../stores/discardGuard';
import { useShowEditor } from '../stores/ShowEditorProvider';
import type { LoaderMarks, ShowFileContext, ShowFileLimits } from './context';
import * as device from './deviceShows';
import * as library from './library';
import * as local from './localFiles';

export interface ShowFileOptions {
  marks: LoaderMarks;
  /** The trigger tab the editor shows, or null. */
  activeTab: string | null;
  limits?: Partial<ShowFileLimits>;
}

/** The context the operations read when they run: the editor as last drawn. */
function useShowFileContext({ marks, activeTab, limits }: ShowFileOptions): ShowFileContext {
  const editor = useShowEditor();
  const latest = useRef({ editor, activeTab });
  latest.current = { editor, activeTab };
  return useMemo(
    () => ({ editor: () => latest.current.editor, activeTab: () => latest.current.activeTab, marks, limits }),
    [marks, limits],
  );
}

/** The device show operations and the local file operations of the open device. */
export function useShowFileActions(options: ShowFileOptions) {
  const ctx = useShowFileContext(options);
  return useMemo(
    () => ({
      handleDevicePickerLoadShow: (deviceId: string) => device.handleDevicePickerLoadShow(ctx, deviceId),
      handleReboot: () => device.handleReboot(ctx),
      handleSendCommand: (deviceId: string, command: BleCommandDescriptor, payloadText: string, options?: Partial<JobOptions>) =>
        device.handleSendCommand(ctx, deviceId, command, payloadText, options),
      executeSaveTriggerToDevice: (fileName: string) => device.executeSaveTriggerToDevice(ctx, fileName),
      executeSaveTriggerToLibrary: (name: string) => library.executeSaveTriggerToLibrary(ctx, name),
      handleToggleShowEnabled: () => device.handleToggleShowEnabled(ctx),
      handleInitTriggerFromController: (deviceId: string, fileName: string) =>
        device.handleInitTriggerFromController(ctx, deviceId, fileName),
      handleTriggerOptionChange: (fields: Partial<TriggerPolicy>) => device.handleTriggerOptionChange(ctx, fields),
      // Opening a file replaces the working copy: unsaved edits go only once the user agrees.
      handleOpenLocalFile: () => confirmDiscard(() => void local.handleOpenLocalFile(ctx)),
      handleSaveToLocalFile: () => local.handleSaveToLocalFile(ctx),
      handleClearTriggers: () => local.handleClearTriggers(ctx),
      handleSaveToDeviceLibrary: () => local.handleSaveToDeviceLibrary(ctx),
    }),
    [ctx],
  );
}

const NO_LIBRARY: library.LibraryFields = { libraryFiles: null, libraryLoading: false, libraryError: null, libraryStatus: null };

/**
 * The device library of the open device, with its own state for the screen
 * that uses it. The state is kept per device: an operation reports to the
 * device it was started on, so a listing or a delete that ends after another
 * device was opened is not shown as that device's.
 */
export function useDeviceLibrary(options: ShowFileOptions) {
  const base = useShowFileContext(options);
  const [byDevice, setByDevice] = useState<Record<string, library.LibraryFields>>({});
  const operations = useMemo(() => {
    const on = (): library.LibraryContext => {
      const deviceId = base.editor().timelineDeviceId ?? '';
      return {
        ...base,
        library: { set: (patch) => setByDevice((old) => ({ ...old, [deviceId]: { ...(old[deviceId] ?? NO_LIBRARY), ...patch } })) },
      };
    };
    return {
      refreshLibrary: () => library.refreshLibrary(on()),
      openLibraryFile: (name: string) => confirmDiscard(() => void library.openLibraryFile(on(), name)),
      downloadLibraryFile: (name: string) => library.downloadLibraryFile(on(), name),
      uploadToLibrary: () => library.uploadToLibrary(on()),
      deleteLibraryFile: (name: string) => library.deleteLibraryFile(on(), name),
    };
  }, [base]);
  const { timelineDeviceId } = useShowEditor();
  const fields = (timelineDeviceId ? byDevice[timelineDeviceId] : undefined) ?? NO_LIBRARY;
  return { ...fields, ...operations };
}
