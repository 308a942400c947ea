import { useEffect, useMemo, useState } from 'react';
import type { FirmwareLatest } from '../bridge/types';
import { firmwareVariant, readBuildInfo } from '../model/buildInfo';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { latestFirmwareFor } from '../app/firmwareLookup';
import { isNewerVersion } from '../model/version';
import './firmwareNotice.css';

/** Announces, above the Show Editor's timeline, a newer firmware published for the open device's model. */
export function FirmwareUpdateNotice({ onOpenAbout }: { onOpenAbout(): void }) {
  const { timelineDeviceId: deviceId } = useShowEditor();
  const stored = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined));
  const build = useMemo(() => readBuildInfo(stored), [stored]);
  const variant = firmwareVariant(build);
  const version = build?.version;
  const [found, setFound] = useState<{ key: string; latest: FirmwareLatest | null } | null>(null);
  const key = deviceId && variant && version ? `${deviceId}|${variant}|${version}` : null;

  useEffect(() => {
    if (!key || !variant) return;
    let current = true;
    void latestFirmwareFor(variant).then((latest) => {
      // An answer for a device that is no longer open is dropped.
      if (current) setFound({ key, latest });
    });
    return () => {
      current = false;
    };
  }, [key, variant]);

  const latest = found && found.key === key ? found.latest : null;
  if (!latest || !version || !isNewerVersion(latest.version, version)) return null;
  return (
    <div className="fw-notice" role="status">
      <span className="fw-notice-badge">Firmware update</span>
      <span className="fw-notice-text">
        Version <strong>{latest.version}</strong> is available — this device is running <strong>{version}</strong>.
      </span>
      <button type="button" onClick={onOpenAbout}>
        View in About
      </button>
    </div>
  );
}
