import { Dialog } from '../../components/Dialog';
import './motorLane.css';

/** Shown while the recorder is armed: the next key press starts the recording. */
export function RecordArmPrompt({ onCancel }: { onCancel(): void }) {
  return (
    <Dialog
      eyebrow="Record"
      title="Press any key to begin"
      onClose={onCancel}
      closeLabel="Cancel (Esc)"
      className="record-arm-prompt"
    >
      <div className="record-arm-dot" aria-hidden="true">
        ●
      </div>
      <p className="motor-hint">
        Recording starts the moment you press a key — nothing is captured until then. Keys 1–9 press outputs 1–9 and 0 presses output 10. Only
        enabled outputs are recorded.
      </p>
    </Dialog>
  );
}
