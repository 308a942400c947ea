import { Fragment } from 'react';
import { SignalIcon } from '../../components/icons';
import type { BuildInfo } from '../../model/buildInfo';
import { firmwareVariant } from '../../model/buildInfo';
import type { AboutFirmware } from './useAboutFirmware';
import {
  CHECK_TOOLTIP,
  hasReleaseNotes,
  isNewerVersion,
  NO_VARIANT_HINT,
  progressMessage,
  WIFI_HINT_OFF_NETWORK,
  WIFI_HINT_ON_NETWORK,
} from './firmwareModel';
import './firmwareUpdate.css';

export interface FirmwareUpdateSectionProps {
  deviceId: string;
  build: BuildInfo | undefined;
  firmware: AboutFirmware;
  isBleRoute: boolean;
  /** The device is known to be on a network: its WiFi status or its LAN endpoint says so. */
  onNetwork: boolean;
  progress: unknown;
}

export function FirmwareUpdateSection({ deviceId, build, firmware, isBleRoute, onNetwork, progress }: FirmwareUpdateSectionProps) {
  const { canControlTimelineDevice: canControl, timelineDeviceActiveCommand: activeCommand, firmwareLatest: latest } = firmware;
  const variant = firmwareVariant(build);
  const current = build?.version;
  const message = progressMessage(progress);
  const newer = latest !== null && isNewerVersion(latest.version, current);
  const mismatch = build?.nvs_hw_variant && build.hw_variant && build.nvs_hw_variant !== build.hw_variant;
  const trimmedUrl = firmware.otaUrlInput.trim();
  const urlEnabled = canControl && !activeCommand;

  return (
    <section className="tp-section fw-section" aria-labelledby="about-update">
      <h3 id="about-update">Firmware Update</h3>
      {mismatch ? (
        <p className="fw-banner warning" role="alert">
          ⚠ Variant mismatch: device identity is <strong>{build.nvs_hw_variant}</strong> but running image is built for{' '}
          <strong>{build.hw_variant}</strong>.
        </p>
      ) : null}
      {build?.image_state === 'pending_verify' ? (
        <p className="fw-banner warning" role="alert">
          ⚠ This update has been installed but not yet confirmed. It is marked <strong>pending verification</strong> — if the device
          reboots before it confirms, it rolls back to the previous firmware.
        </p>
      ) : null}
      <div className="fw-method">
        <div className="fw-method-title">
          <SignalIcon /> Download over the device's WiFi
        </div>
        <p className="tp-hint">{onNetwork ? WIFI_HINT_ON_NETWORK : WIFI_HINT_OFF_NETWORK}</p>
      </div>
      {message ? (
        <p className={message.error ? 'fw-banner error' : 'fw-banner'} role={message.error ? 'alert' : 'status'}>
          <span aria-hidden="true">{message.error ? '⚠' : '↻'}</span> {message.text}
        </p>
      ) : null}
      {firmware.checkError ? (
        <p className="fw-banner error" role="alert">
          <span aria-hidden="true">⚠</span>{' '}
          {firmware.checkError.split('\n').map((line, index) => (
            <Fragment key={index}>
              {index > 0 ? <br /> : null}
              {line}
            </Fragment>
          ))}
        </p>
      ) : null}
      {latest && current && !newer && !message ? <p className="fw-uptodate">✓ Firmware is up to date (v{current})</p> : null}
      {latest && newer ? (
        <div className="fw-card">
          <div>
            Update available: <strong>v{latest.version}</strong> <span className="muted">(current v{current})</span>
          </div>
          {hasReleaseNotes(latest.release_notes) ? <p className="fw-notes">{latest.release_notes}</p> : null}
        </div>
      ) : null}
      <div className="tp-actions">
        {latest && newer ? (
          <button
            type="button"
            className="primary"
            disabled={!canControl || (isBleRoute && Boolean(activeCommand)) || firmware.updateRunning}
            onClick={() => void firmware.handleOtaBeginUrl(deviceId)}
          >
            Install Update
          </button>
        ) : null}
        <button
          type="button"
          disabled={!canControl || Boolean(activeCommand) || firmware.checkBusy || !variant}
          title={variant ? CHECK_TOOLTIP : NO_VARIANT_HINT}
          onClick={() => variant && void firmware.handleCheckForUpdate(deviceId, variant)}
        >
          {firmware.checkBusy ? 'Checking…' : 'Check for Update'}
        </button>
      </div>
      {variant ? null : (
        <p className="tp-hint" role="status">
          {NO_VARIANT_HINT}
        </p>
      )}
      <div className="fw-url-row">
        <input
          type="url"
          aria-label="Firmware URL"
          placeholder="Or paste a firmware HTTPS URL…"
          value={firmware.otaUrlInput}
          disabled={!urlEnabled}
          onChange={(event) => firmware.setOtaUrlInput(event.target.value)}
        />
        <button type="button" disabled={!urlEnabled || trimmedUrl === ''} onClick={() => void firmware.handleOtaBegin(deviceId, trimmedUrl)}>
          Flash URL
        </button>
      </div>
      {firmware.flashFailure?.deviceId === deviceId ? (
        <p className="tp-error" role="alert">
          {firmware.flashFailure.text}
        </p>
      ) : null}
    </section>
  );
}
