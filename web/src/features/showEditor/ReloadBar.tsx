import { RELOAD_STALLED } from '../../stores/frozenFiles';
import type { ShowEditorReload } from './types';

export { RELOAD_STALLED };
export const RELOAD_READING = "Reading the controller's files again…";
export const RELOAD_FAILED = "Couldn't read the controller's files again. Your unsaved edits are still here.";

/** The progress of a reload that runs over the files shown; once it cannot go on, why, with its Retry. */
export function ReloadBar({ reload }: { reload: ShowEditorReload }) {
  const { step, failed, cause, retry } = reload;
  const percent = step && step.total > 0 ? Math.round(Math.min(1, step.loaded / step.total) * 100) : 0;
  return (
    <div className={failed ? 'se-reload failed' : 'se-reload'} role={failed ? 'alert' : 'status'} aria-busy={!failed}>
      <span className="se-reload-text">
        {failed ? RELOAD_FAILED : RELOAD_READING}
        {!failed && step ? <span className="muted"> {`${step.label} (${step.loaded}/${step.total})`}</span> : null}
        {failed && cause ? <span className="se-reload-cause"> {cause}</span> : null}
      </span>
      {failed ? null : (
        <span className="se-reload-bar" role="progressbar" aria-label="Reading the controller's files" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <span className="se-reload-fill" style={{ width: `${percent}%` }} />
        </span>
      )}
      {failed ? (
        <button type="button" className="primary" onClick={retry}>
          Retry loading
        </button>
      ) : null}
    </div>
  );
}
