import { useEffect, useState } from 'react';
import { adoptV3, connectBleDevice, probeDeviceAuth } from '../../bridge/commands';
import { errorText } from '../../bridge/errors';
import { firmwareVariantForModel } from '../../bridge/models';
import { accountListBackoff, ACCOUNT_LIST, useCloudDevices, useCloudSession } from '../../cloud/CloudProviders';
import { probeBackoff, validateRoute } from '../../routes/probe';
import type { ConnectionRouteId } from '../../routes/types';
import { statusAt, useAppStore } from '../../stores/appStore';
import { useRouteStore } from '../../stores/routeStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { deviceManagerSubtitle, removeManagedDevice, startTimedBleScan } from '../../app/deviceActions';
import { DeviceCard, type CardModel } from './DeviceCard';
import { PairDialog, RemoveDialog, SdCardDialog, type PairDialogState, type SdCardDialogState } from './dialogs';
import { classifyRefusal, notPairableText, STORE_FULL_TEXT } from './pairing';
import { useAutoConnect, useCardErrors } from './useAutoConnect';
import { useNetworkSweep } from './useNetworkSweep';
import { useScreenStatus } from '../../stores/screenStatus';
import { confirmDiscard } from '../../stores/discardGuard';

export interface DevicesViewProps {
  onOpenDevice(deviceId: string): void;
}

function useCards(): { managedCards: CardModel[]; nearbyCards: CardModel[] } {
  const managed = useAppStore((s) => s.cachedManagedDevices);
  const sessions = useAppStore((s) => s.scanSnapshot.discoveredDevices);
  const managedCards = managed.map((entry) => {
    const session = sessions.find((s) => s.deviceId === entry.deviceId);
    const name = (session ? session.name : entry.name) || entry.deviceId;
    return { deviceId: entry.deviceId, name, managed: true, session };
  });
  const nearbyCards = sessions
    .filter((s) => s.status !== 'managed')
    .map((session) => ({ deviceId: session.deviceId, name: session.name || session.deviceId, managed: false, session }));
  return { managedCards, nearbyCards };
}

/** Asks for the account's device list once a session exists; route validation reads it. */
function useAccountDevices(): void {
  const { session } = useCloudSession();
  const { cloudDevices, cloudDevicesLoading, loadCloudDevices } = useCloudDevices();
  const token = session?.accessToken;
  // After a failure the next try waits (an offline user must not flood the account service).
  const [retryTick, setRetryTick] = useState(0);
  useEffect(() => {
    if (!token || cloudDevices !== null || cloudDevicesLoading) return undefined;
    const wait = accountListBackoff.waitFor(ACCOUNT_LIST);
    if (wait === 0) {
      void loadCloudDevices(token);
      return undefined;
    }
    const timer = setTimeout(() => setRetryTick((n) => n + 1), wait);
    return () => clearTimeout(timer);
  }, [token, cloudDevices, cloudDevicesLoading, loadCloudDevices, retryTick]);
}

export function DevicesView({ onOpenDevice }: DevicesViewProps) {
  const message = useScreenStatus();
  const scanBusy = useAppStore((s) => s.scanBusy);
  const isScanning = useAppStore((s) => s.scanSnapshot.isScanning);
  const removeId = useAppStore((s) => s.disconnectModalDeviceId);
  const { timelineDeviceId, setTimelineDeviceId } = useShowEditor();
  const { managedCards, nearbyCards } = useCards();
  const errors = useCardErrors();
  const { cardErrors, setCardError } = errors;
  useAutoConnect(errors);
  useAccountDevices();
  const sweep = useNetworkSweep();

  const [adoptingId, setAdoptingId] = useState<string | null>(null);
  const [pair, setPair] = useState<PairDialogState | null>(null);
  const [sdCard, setSdCard] = useState<SdCardDialogState | null>(null);
  const [menuId, setMenuId] = useState<string | null>(null);
  const [acknowledged, setAcknowledged] = useState(false);

  const openDevice = (deviceId: string) => onOpenDevice(deviceId);

  const startAdoption = async (card: CardModel) => {
    setCardError(card.deviceId, null);
    setAdoptingId(card.deviceId);
    // A later adoption of another device may hold the mark by now; its mark stays.
    const endAdoption = () => setAdoptingId((current) => (current === card.deviceId ? null : current));
    try {
      const probe = await probeDeviceAuth(card.deviceId);
      const variant = firmwareVariantForModel(probe.model || card.name);
      setPair({ deviceId: card.deviceId, name: card.name, variant, busy: false, error: null });
    } catch (error) {
      const refusal = classifyRefusal(errorText(error));
      if (refusal.kind === 'firmware') {
        setSdCard({ deviceName: card.name, variant: firmwareVariantForModel(card.name), reason: refusal.reason });
      } else {
        setCardError(card.deviceId, refusal.text);
      }
    } finally {
      endAdoption();
    }
  };

  const runPair = async (dialog: PairDialogState) => {
    const { deviceId, name } = dialog;
    const say = statusAt();
    setAdoptingId(deviceId);
    setPair({ ...dialog, busy: true, error: null });
    try {
      const result = await adoptV3(deviceId, name);
      if (result.kind === 'enrolled') {
        setPair(null);
        const app = useAppStore.getState();
        if (!app.cachedManagedDevices.some((entry) => entry.deviceId === deviceId)) {
          app.storeManagedDevices([...app.cachedManagedDevices, { deviceId, name }]);
        }
        say(`Paired ${name}. Connecting\u2026`);
        try {
          useAppStore.getState().setScanSnapshot(await connectBleDevice(deviceId));
          openDevice(deviceId);
        } catch {
          say(`Paired ${name} \u2014 tap Open when it appears.`);
        }
      } else if (result.kind === 'notPairable') {
        // Said in the dialog: the dimmed screen behind it is not read while the dialog is up.
        setPair({ ...dialog, busy: false, error: notPairableText(name), variant: firmwareVariantForModel(result.variant) ?? dialog.variant });
      } else {
        setPair({ ...dialog, busy: false, error: STORE_FULL_TEXT });
      }
    } catch (error) {
      const refusal = classifyRefusal(errorText(error));
      if (refusal.kind === 'firmware') {
        setPair(null);
        setSdCard({ deviceName: name, variant: firmwareVariantForModel(name), reason: refusal.reason });
      } else {
        setPair({ ...dialog, busy: false, error: refusal.text });
      }
    } finally {
      setAdoptingId((current) => (current === deviceId ? null : current));
    }
  };

  const chooseRoute = (deviceId: string, route: ConnectionRouteId) => {
    const routes = useRouteStore.getState();
    routes.setRoute(deviceId, route, { pinned: true });
    setMenuId(null);
    if (route !== 'wifi') return;
    probeBackoff.clear(deviceId);
    routes.setStatus(deviceId, { health: 'validating', detail: 'Checking\u2026', signal: null });
    setTimeout(() => {
      validateRoute(deviceId).catch((error) => console.warn('[lan-probe] validation failed:', error));
    }, 0);
  };

  const renderCard = (card: CardModel) => (
    <DeviceCard
      key={card.deviceId}
      card={card}
      error={cardErrors[card.deviceId]}
      adopting={adoptingId === card.deviceId}
      menuOpen={menuId === card.deviceId}
      onToggleMenu={() => setMenuId((open) => (open === card.deviceId ? null : card.deviceId))}
      onChooseRoute={(route) => chooseRoute(card.deviceId, route)}
      onOpen={() => openDevice(card.deviceId)}
      onUseBluetooth={() => {
        chooseRoute(card.deviceId, 'ble');
        openDevice(card.deviceId);
      }}
      onAdopt={() => void startAdoption(card)}
      onRemove={() => {
        setAcknowledged(false);
        useAppStore.getState().setDisconnectModalDeviceId(card.deviceId);
      }}
    />
  );

  const scanning = isScanning;
  return (
    <section className="device-manager">
      <header className="dm-header">
        <div className="dm-header-text">
          <h1>Device Manager</h1>
          <p className="dm-subtitle" role="status">
            {deviceManagerSubtitle(message, scanning)}
          </p>
          {sweep.text ? <p className="dm-sweep-text">{sweep.text}</p> : null}
        </div>
        <div className="dm-header-actions">
          <button type="button" className="primary" disabled={scanBusy || scanning} onClick={() => void startTimedBleScan()}>
            {scanning ? 'Scanning...' : 'SCAN BLUETOOTH'}
          </button>
          <button type="button" disabled={sweep.running} onClick={() => void sweep.run()}>
            {sweep.running ? 'Scanning...' : 'SCAN WIFI'}
          </button>
        </div>
      </header>

      {managedCards.length + nearbyCards.length === 0 ? (
        <p className="dm-empty">
          No devices found. Click <strong>SCAN</strong> to discover nearby Zelvo devices.
        </p>
      ) : (
        <div className="dm-grid">
          <ul className="dm-cards" aria-label="Managed devices">
            {managedCards.map(renderCard)}
          </ul>
          <ul className="dm-cards" aria-label="Nearby devices">
            {nearbyCards.map(renderCard)}
          </ul>
        </div>
      )}

      {pair ? <PairDialog dialog={pair} onCancel={() => setPair(null)} onPair={() => void runPair(pair)} /> : null}
      {sdCard ? <SdCardDialog dialog={sdCard} onClose={() => setSdCard(null)} /> : null}
      {removeId ? (
        <RemoveDialog
          deviceId={removeId}
          acknowledged={acknowledged}
          onAcknowledge={setAcknowledged}
          onRemove={() => {
            const remove = () => {
              if (timelineDeviceId === removeId) setTimelineDeviceId(null);
              void removeManagedDevice(removeId);
            };
            // Removing the open device drops its unsaved edits: the discard question comes first.
            if (timelineDeviceId !== removeId) remove();
            else {
              useAppStore.getState().setDisconnectModalDeviceId(null);
              confirmDiscard(remove);
            }
          }}
        />
      ) : null}
    </section>
  );
}
