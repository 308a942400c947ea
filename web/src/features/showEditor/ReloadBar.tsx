import { useEffect, useState } from 'react';
import type { ShowEditorReload } from './types';

export const RELOAD_READING = "Reading the controller's files again…";
export const RELOAD_FAILED = "Couldn't read the controller's files again. Your unsaved edits are still here.";
export const RELOAD_STALLED = 'This is taking longer than expected.';

/** The progress of a reload that runs over the files shown, and its Retry once it failed or stalled. */
export function ReloadBar({ reload }: { reload: ShowEditorReload }) {
  const { step, failed, stallMs, retry } = reload;
  const [stalled, setStalled] = useState(false);
  const key = step ? `${step.label}|${step.loaded}|${step.total}` : '';
  useEffect(() => {
    setStalled(false);
    if (failed) return undefined;
    const timer = setTimeout(() => setStalled(true), stallMs);
    return () => clearTimeout(timer);
  }, [key, failed, stallMs]);
  const percent = step && step.total > 0 ? Math.round(Math.min(1, step.loaded / step.total) * 100) : 0;
  return (
    <div className={failed ? 'se-reload failed' : 'se-reload'} role={failed ? 'alert' : 'status'} aria-busy={!failed}>
      <span className="se-reload-text">
        {failed ? RELOAD_FAILED : RELOAD_READING}
        {!failed && step ? <span className="muted"> {`${step.label} (${step.loaded}/${step.total})`}</span> : null}
        {stalled ? <span className="muted"> {RELOAD_STALLED}</span> : null}
      </span>
      {failed ? null : (
        <span className="se-reload-bar" role="progressbar" aria-label="Reading the controller's files" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <span className="se-reload-fill" style={{ width: `${percent}%` }} />
        </span>
      )}
      {failed || stalled ? (
        <button type="button" className="primary" onClick={retry}>
          Retry loading
        </button>
      ) : null}
    </div>
  );
}
