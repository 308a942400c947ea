import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Dialog } from '../../../components/Dialog';
import { useShowEditor } from '../../../stores/ShowEditorProvider';
import { nameTaken, promptName, promptNameProblem } from './libraryNames';
import { ErrorLine } from './ErrorLine';

export interface LibraryListing {
  libraryFiles: string[] | null;
  libraryLoading: boolean;
  libraryError: string | null;
  refreshLibrary(): Promise<void> | void;
}

interface SavePromptRecord {
  target: 'library';
  basename: string;
}

/** Asks for the name a trigger is saved under in the device library. Shown while the editor holds a prompt. */
export function SaveToLibraryPrompt({
  executeSaveTriggerToLibrary,
  listing,
}: {
  executeSaveTriggerToLibrary(name: string): Promise<void> | void;
  listing: LibraryListing;
}) {
  const { saveFilenamePrompt, setSaveFilenamePrompt } = useShowEditor();
  const prompt = saveFilenamePrompt as SavePromptRecord | null;
  if (!prompt) return null;
  return (
    <SavePromptCard
      key={prompt.basename}
      basename={prompt.basename}
      listing={listing}
      onClose={() => setSaveFilenamePrompt(null)}
      onSave={(name) => {
        setSaveFilenamePrompt(null);
        void executeSaveTriggerToLibrary(name);
      }}
    />
  );
}

function SavePromptCard({
  basename,
  listing,
  onClose,
  onSave,
}: {
  basename: string;
  listing: LibraryListing;
  onClose(): void;
  onSave(name: string): void;
}) {
  const [text, setText] = useState(basename);
  const refresh = useRef(listing.refreshLibrary);
  refresh.current = listing.refreshLibrary;
  useEffect(() => void refresh.current(), []);
  const name = promptName(text);
  const problem = promptNameProblem(name);
  const taken = problem === null && !listing.libraryLoading && nameTaken(listing.libraryFiles, name);
  const blocked = problem !== null || listing.libraryLoading;
  const save = () => {
    if (!blocked) onSave(name);
  };
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      save();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
    }
  };
  return (
    <Dialog
      eyebrow="Save trigger"
      title="Save to Device Library"
      closeLabel="✕"
      onClose={onClose}
      className="se-library-dialog"
      actions={
        <>
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={blocked} onClick={save}>
            {taken ? 'Replace' : 'Save'}
          </button>
        </>
      }
    >
      <p>Saves the trigger on the device.</p>
      <label className="tl-field">
        <span>Filename</span>
        <input
          autoFocus
          placeholder="my-trigger"
          spellCheck={false}
          value={text}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKey}
        />
      </label>
      {problem ? (
        <p className="se-warn" role="alert">
          {problem}
        </p>
      ) : listing.libraryLoading ? (
        <p className="se-hint" role="status">
          Checking existing files…
        </p>
      ) : taken ? (
        <p className="se-warn" role="status">
          A trigger with this name is already on the device — saving will replace it.
        </p>
      ) : null}
    </Dialog>
  );
}

/** The device's library of saved triggers; a click opens one in the editor. */
export function DeviceLibraryDialog({
  open,
  onClose,
  listing,
  openLibraryFile,
}: {
  open: boolean;
  onClose(): void;
  listing: LibraryListing;
  openLibraryFile(name: string): Promise<void> | void;
}) {
  const refresh = useRef(listing.refreshLibrary);
  refresh.current = listing.refreshLibrary;
  // Each opening reads the library afresh and is busy from its first frame:
  // the entries of the last opening are no answer, and a click on one of them
  // would be lost when the list empties for the read.
  const [reading, setReading] = useState(false);
  useLayoutEffect(() => {
    if (!open) return undefined;
    let current = true;
    setReading(true);
    void Promise.resolve(refresh.current()).finally(() => {
      if (current) setReading(false);
    });
    return () => {
      current = false;
    };
  }, [open]);
  if (!open) return null;
  const busy = reading || listing.libraryLoading;
  const files = listing.libraryFiles ?? [];
  return (
    <Dialog
      eyebrow="Open trigger"
      title="Device Library"
      closeLabel="✕"
      onClose={onClose}
      className="se-library-dialog"
      actions={
        <>
          <button type="button" disabled={busy} onClick={() => void listing.refreshLibrary()}>
            Refresh
          </button>
          <button type="button" onClick={onClose}>
            Close
          </button>
        </>
      }
    >
      <p className="se-hint">
        Saved copies kept on the device. These are not run — opening one loads it into the editor, and it only takes effect once you Send to
        Device.
      </p>
      {busy ? (
        <p role="status">Reading the library…</p>
      ) : listing.libraryError ? (
        <ErrorLine text={listing.libraryError} />
      ) : files.length === 0 ? (
        <p>Nothing saved here yet. Use Save Trigger As › Device Library to put a copy on the device.</p>
      ) : (
        <ul className="se-library-list" aria-label="Library files">
          {files.map((file) => (
            <li key={file}>
              <button
                type="button"
                title={file}
                onClick={() => {
                  onClose();
                  void openLibraryFile(file);
                }}
              >
                {file.replace(/\.json$/i, '')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}

interface TriggerInitRecord {
  deviceId: string;
  filename: string;
  reason: 'corrupt' | 'missing_outputs';
}

/** Offers to rebuild a damaged or empty trigger file from the controller's configuration. */
export function TriggerInitPrompt({
  handleInitTriggerFromController,
}: {
  handleInitTriggerFromController(deviceId: string, fileName: string): Promise<void> | void;
}) {
  const { triggerInitDialog, setTriggerInitDialog } = useShowEditor();
  const record = triggerInitDialog as TriggerInitRecord | null;
  if (!record) return null;
  const close = () => setTriggerInitDialog(null);
  return (
    <Dialog
      eyebrow="Trigger file"
      title="Initialize from controller?"
      closeLabel="✕"
      onClose={close}
      className="se-library-dialog"
      actions={
        <>
          <button type="button" onClick={close}>
            Skip
          </button>
          <button type="button" className="primary" onClick={() => void handleInitTriggerFromController(record.deviceId, record.filename)}>
            Initialize
          </button>
        </>
      }
    >
      <p>
        {record.reason === 'corrupt'
          ? `${record.filename} could not be read — the file may be corrupt.`
          : `${record.filename} has no outputs configured.`}
      </p>
      <p>Would you like to initialize a new file from the controller configuration? This will overwrite the current file on the device.</p>
    </Dialog>
  );
}
