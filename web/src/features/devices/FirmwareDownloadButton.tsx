import { useState } from 'react';
import { cloudDownloadFirmwareToDisk, cloudGetFirmwareLatest } from '../../bridge/commands';
import { errorText } from '../../bridge/errors';
import { firmwareFileName } from '../../bridge/models';

/** Fetches the latest published image for the variant and saves it where the user chooses. */
export function FirmwareDownloadButton({ variant }: { variant: string | undefined }) {
  const [busy, setBusy] = useState(false);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const download = async () => {
    if (!variant) return;
    setSavedPath(null);
    setError(null);
    setBusy(true);
    try {
      const latest = await cloudGetFirmwareLatest(variant);
      const name = firmwareFileName(variant, latest.version);
      setSavedPath(await cloudDownloadFirmwareToDisk(latest.url, name, latest.sha256, latest.size));
    } catch (failure) {
      const text = errorText(failure);
      setError(
        text === 'not_found'
          ? 'No firmware has been published for this model yet.'
          : `Couldn't download the firmware: ${text}`,
      );
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="dm-firmware-download">
      <button type="button" className="primary" disabled={busy || !variant} onClick={() => void download()}>
        {busy ? 'Downloading\u2026' : 'Download latest firmware'}
      </button>
      {!variant ? <p className="dm-hint">Couldn't determine this device's model.</p> : null}
      {savedPath ? (
        <p className="dm-ok" role="status">
          {'\u2713 Saved to '}
          <strong>{savedPath}</strong>
          {' \u2014 copy it to the SD card root.'}
        </p>
      ) : null}
      {error ? (
        <p className="dm-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
