import { useEffect, useMemo, useState } from 'react';
import { emptyLoaderMarks, useDeviceLibrary } from '../../showfiles';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { ClapperIcon } from '../../components/icons';

export function TriggerLibrarySection() {
  const { timelineDeviceId } = useShowEditor();
  // The library is only listed, downloaded and emptied here, never opened into the editor.
  const marks = useMemo(() => emptyLoaderMarks(), []);
  const library = useDeviceLibrary({ marks, activeTab: null });
  const [confirming, setConfirming] = useState<string | null>(null);
  // The rows whose delete runs, by device: what takes Confirm delete's place is held back until it ends.
  const [deleting, setDeleting] = useState<readonly string[]>([]);
  const deletingKey = (name: string) => `${timelineDeviceId ?? ''}\u0000${name}`;
  const { refreshLibrary } = library;

  useEffect(() => {
    setConfirming(null);
    void refreshLibrary();
    // Listed on showing and whenever another device is opened.
  }, [timelineDeviceId]);

  const askDelete = (name: string) => {
    console.info(`[trigger-library] delete requested: ${name}`);
    setConfirming(name);
  };
  const confirmDelete = (name: string) => {
    console.info(`[trigger-library] delete confirmed: ${name}`);
    setConfirming(null);
    const key = deletingKey(name);
    setDeleting((old) => [...old, key]);
    void library.deleteLibraryFile(name).finally(() => setDeleting((old) => old.filter((k) => k !== key)));
  };

  const files = library.libraryFiles ?? [];
  return (
    <div className="tp-triggers">
      <div className="tp-toolbar">
        <strong className="tp-grow">Triggers</strong>
        <button type="button" className="primary" disabled={library.libraryLoading} onClick={() => void library.uploadToLibrary()}>
          Upload…
        </button>
        <button type="button" disabled={library.libraryLoading} onClick={() => void refreshLibrary()}>
          {library.libraryLoading ? 'Loading…' : 'Refresh'}
        </button>
      </div>
      {library.libraryStatus ? (
        <p role="status">
          <strong>{library.libraryStatus}</strong>
        </p>
      ) : null}
      <p className="tp-hint">
        Trigger files kept on the device. These are stored copies — the device plays the trigger for each physical input, which you
        set from the Show Editor with <em>Send to Device</em>.
      </p>
      {library.libraryLoading ? (
        <p className="muted">Loading…</p>
      ) : library.libraryError ? (
        <p className="tp-error">{library.libraryError}</p>
      ) : files.length === 0 ? (
        <p className="muted">
          No trigger files on the device. Use <em>Upload…</em>, or save one from the Show Editor.
        </p>
      ) : (
        <ul className="tp-list" aria-label="Trigger files">
          {files.map((name) => {
            const label = name.replace(/\.json$/i, '');
            const rowDeleting = deleting.includes(deletingKey(name));
            return (
              <li key={name}>
                <ClapperIcon />
                <span className="tp-row-name" title={label}>
                  {label}
                </span>
                {confirming === name ? (
                  <>
                    <button type="button" className="danger" onClick={() => confirmDelete(name)}>
                      Confirm delete
                    </button>
                    <button type="button" onClick={() => setConfirming(null)}>
                      Cancel
                    </button>
                  </>
                ) : (
                  <>
                    <button
                      type="button"
                      disabled={rowDeleting}
                      title="Save a copy to this computer as a .zvs file"
                      aria-label={`Download ${label}`}
                      onClick={() => void library.downloadLibraryFile(name)}
                    >
                      Download
                    </button>
                    <button
                      type="button"
                      disabled={rowDeleting}
                      title="Remove this trigger from the device library"
                      aria-label={`Delete ${label}`}
                      onClick={() => askDelete(name)}
                    >
                      Delete
                    </button>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
