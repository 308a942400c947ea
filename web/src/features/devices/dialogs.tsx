// The Device Manager's dialogs: pairing by button press, the SD-card firmware
// update and removal from this application.

import { useAppStore } from '../../stores/appStore';
import { FirmwareDownloadButton } from './FirmwareDownloadButton';
import { Modal } from '../../components/Modal';
import { pairingInstruction } from './pairing';

export interface PairDialogState {
  deviceId: string;
  name: string;
  variant: string | undefined;
  busy: boolean;
  error: string | null;
}

export function PairDialog({ dialog, onCancel, onPair }: { dialog: PairDialogState; onCancel(): void; onPair(): void }) {
  const { instruction, caution } = pairingInstruction(dialog.variant);
  return (
    <Modal title={`Pair ${dialog.name}`} onDismiss={dialog.busy ? undefined : onCancel} className="dm-pair-dialog">
      <p>
        This device pairs by a button press rather than a PIN, so it only accepts a new computer while you put it in
        pairing mode.
      </p>
      <ol className="dm-steps">
        <li>{instruction}</li>
        <li>
          Then choose <strong>Pair</strong> below, within about 60 seconds.
        </li>
      </ol>
      {caution ? <p className="dm-caution">{caution}</p> : null}
      {dialog.error ? (
        <p className="dm-error" role="alert">
          {dialog.error}
        </p>
      ) : null}
      <div className="dm-modal-actions">
        <button type="button" disabled={dialog.busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={dialog.busy} onClick={onPair}>
          {dialog.busy ? 'Pairing\u2026' : 'Pair'}
        </button>
      </div>
    </Modal>
  );
}

export interface SdCardDialogState {
  deviceName: string;
  variant: string | undefined;
  reason: string;
}

export function SdCardDialog({ dialog, onClose }: { dialog: SdCardDialogState; onClose(): void }) {
  return (
    <Modal
      title="Update firmware via SD card"
      onDismiss={onClose}
      className="dm-sd-dialog"
      headerExtra={
        <button type="button" className="dm-modal-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
      }
    >
      <p>
        <strong>{dialog.deviceName}</strong>
        's firmware is too old to pair over Bluetooth. Update it from an SD card, then pair again.
      </p>
      {dialog.reason ? <p className="dm-hint">{dialog.reason}</p> : null}
      <ol className="dm-steps">
        <li>
          Download the latest firmware below and save it to your computer — it's already named{' '}
          <strong>zelvo-…-v….bin</strong> for you.
        </li>
        <li>
          Copy that file to the <strong>root</strong> of an SD card. Don't rename it to <code>firmware.bin</code> — that
          path skips the per-model safety check.
        </li>
        <li>
          Delete any older <code>zelvo-*.bin</code> for this model from the card — the device flashes the first one it
          finds, so an old file can downgrade it.
        </li>
        <li>
          Insert the SD card and power-cycle the device. It flashes the matching image on boot, then renames the file to{' '}
          <code>.applied</code>. Watch the status light: it pulses <strong>light blue and magenta</strong> while writing,
          then blinks <strong>green three times</strong> when the write succeeds and reboots itself. Six{' '}
          <strong>red</strong> blinks mean it refused the file — usually the wrong model's <code>.bin</code>.
        </li>
        <li>Once it restarts on the new firmware, pair it here again. You may need to power-cycle it a second time first.</li>
      </ol>
      <FirmwareDownloadButton variant={dialog.variant} />
    </Modal>
  );
}

export function RemoveDialog({
  deviceId,
  acknowledged,
  onAcknowledge,
  onRemove,
}: {
  deviceId: string;
  acknowledged: boolean;
  onAcknowledge(value: boolean): void;
  onRemove(): void;
}) {
  const session = useAppStore((s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId));
  const name = session?.name || deviceId;
  // A controller that pairs by a button press has no PIN: telling its user one is
  // needed could send them to a factory reset for nothing.
  const buttonPress = session?.isAdoptionProtocol === true;
  const close = () => useAppStore.getState().setDisconnectModalDeviceId(null);
  return (
    <Modal title="Remove Device" onDismiss={close} className="dm-remove-dialog">
      <p>
        This removes {name} from this application only. The device remains configured and paired — it is not reset. To
        restore the device to factory defaults, use <strong>Factory Reset</strong> in the device’s{' '}
        <strong>About</strong> section.
      </p>
      {buttonPress ? (
        <p className="dm-caution">
          To reconnect this device later, pair it again: put it in pairing mode with its pairing button, then choose{' '}
          <strong>Add device</strong>. No factory reset is needed.
        </p>
      ) : (
        <p className="dm-caution">
          Reconnecting this device later requires its current PIN. If the PIN is not known, the device will have to be
          factory reset before it can be used again.
        </p>
      )}
      <label className="dm-check">
        <input type="checkbox" checked={acknowledged} onChange={(event) => onAcknowledge(event.target.checked)} />
        {buttonPress
          ? 'I understand the device must be paired again to reconnect it.'
          : 'I understand the device’s PIN is required to reconnect it later.'}
      </label>
      <div className="dm-modal-actions">
        <button type="button" onClick={close}>
          Cancel
        </button>
        <button type="button" className="danger" disabled={!acknowledged} onClick={onRemove}>
          Remove Device
        </button>
      </div>
    </Modal>
  );
}
