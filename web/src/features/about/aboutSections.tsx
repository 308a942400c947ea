import { useState, type KeyboardEvent } from 'react';
import type { StorageInfo } from '../../audio/parsers';
import type { BleDeviceSession } from '../../bridge/types';
import { Modal } from '../../components/Modal';
import { StatusLine } from '../../components/StatusLine';
import { CLOCK_SECTION } from './aboutActions';
import type { BuildInfo, ClockReading } from '../../model/buildInfo';
import { findDeviceField } from '../../model/controller';
import { isKnownTimeZone, scheduleZoneText, timeZoneOptions } from '../../model/schedule';
import {
  audioText,
  clockTimeText,
  externalFlashText,
  flashText,
  hasLora,
  hasRtc,
  inputsText,
  outputsText,
  storageCard,
  temperatureText,
  zoneLabel,
  type NetworkFacts,
} from './aboutModel';

type Json = Record<string, unknown>;

export const RENAME_MAX = 20;

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </>
  );
}

function RenameEditor({ current, onSave, onClose }: { current: string; onSave(name: string): Promise<void>; onClose(): void }) {
  const [text, setText] = useState(current);
  const [saving, setSaving] = useState(false);
  const trimmed = text.trim();
  const save = async () => {
    if (trimmed === '' || saving) return;
    setSaving(true);
    try {
      await onSave(trimmed);
    } finally {
      setSaving(false);
      onClose();
    }
  };
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') void save();
    if (event.key === 'Escape') onClose();
  };
  return (
    <span className="tp-rename">
      <input
        aria-label="New name"
        value={text}
        maxLength={RENAME_MAX}
        autoFocus
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKey}
      />
      <button type="button" className="primary" disabled={trimmed === '' || saving} onClick={() => void save()}>
        {saving ? 'Saving…' : 'Save'}
      </button>
      <button type="button" onClick={onClose}>
        Cancel
      </button>
    </span>
  );
}

export function DeviceInformation({ deviceId, session, canControl, activeCommand, system, controller, build, onRename }: {
  deviceId: string | null;
  session: BleDeviceSession | null;
  canControl: boolean;
  activeCommand: string | null;
  system: Json | undefined;
  controller: Json | undefined;
  build: BuildInfo | undefined;
  onRename(name: string): Promise<void>;
}) {
  const [renaming, setRenaming] = useState(false);
  const fromController = findDeviceField(controller, 'firmware', 'firmwareVersion', 'firmware_version', 'version');
  const firmware = build?.version || (fromController === 'Unknown' ? 'Not read yet — press Refresh' : fromController);
  return (
    <section className="tp-section" aria-labelledby="about-device">
      <h3 id="about-device">Device Information</h3>
      <dl className="tp-dl">
        <Row label="ID">{deviceId ?? '—'}</Row>
        <Row label="Name">
          {renaming && session ? (
            <RenameEditor current={session.name ?? ''} onSave={onRename} onClose={() => setRenaming(false)} />
          ) : (
            <>
              <span>{session?.name || '—'}</span>
              {session && canControl ? (
                <button type="button" disabled={Boolean(activeCommand)} onClick={() => setRenaming(true)}>
                  Rename
                </button>
              ) : null}
            </>
          )}
        </Row>
        <Row label="Model">{findDeviceField(system, 'model')}</Row>
        <Row label="Serial Number">{findDeviceField(system, 'serial', 'serialNumber', 'serial_number')}</Row>
        <Row label="Firmware Version">{firmware}</Row>
        <Row label="Release Date">{findDeviceField(system, 'release_date', 'release_data', 'releaseDate', 'releaseData')}</Row>
        <Row label="Company">{findDeviceField(system, 'company', 'manufacturer', 'vendor')}</Row>
      </dl>
    </section>
  );
}

export function Hardware({ controller }: { controller: Json | undefined }) {
  const external = externalFlashText(controller);
  return (
    <section className="tp-section" aria-labelledby="about-hardware">
      <h3 id="about-hardware">Hardware</h3>
      <dl className="tp-dl">
        <Row label="Flash Memory">{flashText(controller)}</Row>
        {external !== undefined ? <Row label="External Flash">{external}</Row> : null}
        {hasRtc(controller) ? <Row label="RTC">DS3231</Row> : null}
        {hasLora(controller) ? <Row label="LoRa">RA-02 (SX1278) 433 MHz</Row> : null}
        <Row label="Outputs">{outputsText(controller)}</Row>
        <Row label="Inputs">{inputsText(controller)}</Row>
        <Row label="Audio">{audioText(controller)}</Row>
      </dl>
    </section>
  );
}

function StorageCardView({ title, volume }: { title: string; volume: StorageInfo['spiffs'] }) {
  const card = storageCard(volume);
  return (
    <div className="tp-card">
      <div className="tp-card-title">{title}</div>
      {card ? (
        <>
          <div className="tp-card-value">
            {card.usedText} / {card.totalText}
          </div>
          <div
            className={card.share > 80 ? 'tp-usage warning' : 'tp-usage'}
            role="meter"
            aria-label={`${title} used`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={card.share}
          >
            <span style={{ width: `${card.share}%` }} />
          </div>
          <div className="tp-card-note tp-split">
            <span>{card.share}% used</span>
            <span>{card.freeText} free</span>
          </div>
        </>
      ) : (
        <div className="tp-card-note">Not available</div>
      )}
    </div>
  );
}

export const STORAGE_NOT_READ_BLE = 'Storage info not read yet — press Refresh Storage.';
export const STORAGE_NOT_READ = 'Storage info not read yet.';

export function StorageInformation({ storage, reading, canRefresh, isBleRoute, onRefresh }: {
  storage: StorageInfo | undefined;
  /** A storage read of the device is under way. */
  reading: boolean;
  canRefresh: boolean;
  isBleRoute: boolean;
  onRefresh(): void;
}) {
  return (
    <section className="tp-section" aria-labelledby="about-storage">
      <div className="tp-section-head">
        <h3 id="about-storage">Storage Information</h3>
        <button
          type="button"
          disabled={!canRefresh || !isBleRoute}
          title={isBleRoute ? undefined : 'Storage refresh (GET_STORAGE) is only available over Bluetooth'}
          onClick={onRefresh}
        >
          Refresh Storage
        </button>
      </div>
      {storage ? (
        <div className="tp-cards">
          <StorageCardView title="SD Card Storage" volume={storage.sdcard} />
          <StorageCardView title="Internal Storage" volume={storage.spiffs} />
        </div>
      ) : reading ? (
        <p className="muted">Loading storage info…</p>
      ) : (
        // Nothing reads the figures by itself: say so rather than wait for nothing.
        <p className="muted">{isBleRoute ? STORAGE_NOT_READ_BLE : STORAGE_NOT_READ}</p>
      )}
    </section>
  );
}

export function NetworkInformation({ facts }: { facts: NetworkFacts }) {
  return (
    <section className="tp-section" aria-labelledby="about-network">
      <h3 id="about-network">Network Information</h3>
      <dl className="tp-dl">
        <Row label="Status">{facts.statusText}</Row>
        {facts.connected ? (
          <>
            <Row label="IP Address">{facts.ip}</Row>
            <Row label="Signal Strength">{facts.signal}</Row>
          </>
        ) : null}
      </dl>
    </section>
  );
}

export function Firmware({ build }: { build: BuildInfo }) {
  return (
    <section className="tp-section" aria-labelledby="about-firmware">
      <h3 id="about-firmware">Firmware</h3>
      <dl className="tp-dl">
        {build.version ? <Row label="Version">{build.version}</Row> : null}
        {build.build ? <Row label="Build">{build.build}</Row> : null}
        {build.rollback === true ? (
          <Row label="Rollback">
            <span className="tp-badge tp-warning">Available</span>
          </Row>
        ) : null}
      </dl>
    </section>
  );
}

export function RealTimeClock({ reading, zone, onZone, enabled, onRead, onSync }: {
  reading: ClockReading | undefined;
  zone: string;
  onZone(zone: string): void;
  enabled: boolean;
  onRead(): void;
  onSync(): void;
}) {
  const zones = timeZoneOptions.includes(zone) ? timeZoneOptions : [zone, ...timeZoneOptions];
  // A zone this computer does not know is shown and used as UTC.
  const shownZone = isKnownTimeZone(zone) ? zone : 'UTC';
  return (
    <section className="tp-section" aria-labelledby="about-clock">
      <h3 id="about-clock">Real-Time Clock (DS3231)</h3>
      <dl className="tp-dl">
        <Row label="Timezone">
          <select aria-label="Timezone" value={zone} onChange={(event) => onZone(event.target.value)}>
            {zones.map((option) => (
              <option key={option} value={option}>
                {zoneLabel(option)}
              </option>
            ))}
          </select>
          {shownZone === zone ? null : <small className="muted"> {scheduleZoneText(zone)}</small>}
        </Row>
        {reading ? (
          <>
            {/* In UTC the zone's row would be a second "Time (UTC)"; the device's own text is that row. */}
            {zoneLabel(shownZone) === 'UTC' ? null : <Row label={`Time (${zoneLabel(shownZone)})`}>{clockTimeText(reading, shownZone)}</Row>}
            <Row label="Time (UTC)">{reading.iso}</Row>
            <Row label="Temperature">{temperatureText(reading)}</Row>
            <Row label="Clock Running">
              {reading.running === null ? (
                <span className="tp-badge">Unknown</span>
              ) : reading.running ? (
                <span className="tp-badge ok">Yes</span>
              ) : (
                <span className="tp-badge error">No — battery may be dead</span>
              )}
            </Row>
          </>
        ) : null}
      </dl>
      {reading ? null : <p className="muted">Clock not yet read.</p>}
      <div className="tp-actions">
        <button type="button" disabled={!enabled} onClick={onRead}>
          Read Clock
        </button>
        <button type="button" disabled={!enabled} onClick={onSync}>
          Sync to Now
        </button>
        <StatusLine section={CLOCK_SECTION} className="tp-status-inline" />
      </div>
    </section>
  );
}

export function DangerZone({ name, enabled, onReset }: { name: string; enabled: boolean; onReset(): Promise<void> }) {
  const [open, setOpen] = useState(false);
  const [resetting, setResetting] = useState(false);
  const confirm = async () => {
    setResetting(true);
    try {
      await onReset();
    } finally {
      setResetting(false);
      setOpen(false);
    }
  };
  return (
    <section className="tp-section tp-danger" aria-labelledby="about-danger">
      <h3 id="about-danger">Danger Zone</h3>
      <div className="tp-danger-row">
        <div>
          <strong>Factory Reset</strong>
          <p className="tp-hint">Wipes the device bond. The device must be re-adopted after reset.</p>
        </div>
        <button type="button" className="danger" disabled={!enabled} onClick={() => setOpen(true)}>
          Factory Reset
        </button>
      </div>
      {open ? (
        <Modal title="Factory Reset Device" onDismiss={resetting ? undefined : () => setOpen(false)}>
          <p>
            This will wipe the bond on <strong>{name}</strong>. The device will need to be re-adopted. This cannot be undone.
          </p>
          <div className="dm-modal-actions">
            <button type="button" disabled={resetting} onClick={() => setOpen(false)}>
              Cancel
            </button>
            <button type="button" className="danger" disabled={resetting} onClick={() => void confirm()}>
              {resetting ? 'Resetting…' : 'Factory Reset'}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}
