import { deviceCardImage } from '../../bridge/models';
import type { BleDeviceSession } from '../../bridge/types';
import { SignalBars } from '../../components/SignalBars';
import { useAppStore } from '../../stores/appStore';

// The device lists the stores hold. Scanning, pairing, connection type and
// removal belong to the Device Manager's own screen, which is not built yet.

export interface DevicesViewProps {
  onOpenDevice(deviceId: string): void;
}

function sessionFor(sessions: readonly BleDeviceSession[], deviceId: string) {
  return sessions.find((s) => s.deviceId === deviceId);
}

export function DevicesView({ onOpenDevice }: DevicesViewProps) {
  const message = useAppStore((s) => s.scanMessage);
  const managed = useAppStore((s) => s.cachedManagedDevices);
  const sessions = useAppStore((s) => s.scanSnapshot.discoveredDevices);
  const rssiByDevice = useAppStore((s) => s.rssiByDevice);
  const managedIds = new Set(managed.map((entry) => entry.deviceId));
  const nearby = sessions.filter((s) => s.status !== 'managed' && !managedIds.has(s.deviceId));

  return (
    <section className="device-manager">
      <header className="dm-header">
        <h1>Device Manager</h1>
        <p className="dm-subtitle">{message}</p>
      </header>

      <h2 className="dm-section-title">Managed devices</h2>
      <ul className="dm-cards" aria-label="Managed devices">
        {managed.map((entry) => {
          const session = sessionFor(sessions, entry.deviceId);
          const name = (session ? session.name : entry.name) || entry.deviceId;
          const state = session?.connectionState ?? 'disconnected';
          const rssi = rssiByDevice[entry.deviceId];
          return (
            <li key={entry.deviceId} className="dm-card" data-device-id={entry.deviceId}>
              <img className="dm-card-image" src={deviceCardImage(name)} alt="" />
              <div className="dm-card-body">
                <span className="dm-card-name">{name}</span>
                <span className={`dm-card-state ${state}`}>{state}</span>
                {state === 'connected' && rssi !== undefined ? <SignalBars rssi={rssi} /> : null}
              </div>
              <button type="button" onClick={() => onOpenDevice(entry.deviceId)}>
                Open
              </button>
            </li>
          );
        })}
      </ul>

      <h2 className="dm-section-title">Nearby devices</h2>
      {nearby.length === 0 ? (
        <p className="muted">No other devices seen yet.</p>
      ) : (
        <ul className="dm-cards" aria-label="Nearby devices">
          {nearby.map((session) => (
            <li key={session.deviceId} className="dm-card" data-device-id={session.deviceId}>
              <div className="dm-card-body">
                <span className="dm-card-name">{session.name || session.deviceId}</span>
                <span className={`dm-card-state ${session.connectionState}`}>{session.connectionState}</span>
                {typeof session.lastSeenRssi === 'number' ? <SignalBars rssi={session.lastSeenRssi} /> : null}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
