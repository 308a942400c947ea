import { deviceCardImage } from '../../bridge/models';
import type { BleDeviceSession } from '../../bridge/types';
import { SignalBars } from '../../components/SignalBars';
import {
  bleRouteStatus,
  displayConnectionState,
  effectiveRoute,
  routeLabel,
  routeShortLabel,
} from '../../routes/connectionRoutes';
import type { ConnectionRouteId, RouteStatus } from '../../routes/types';
import { REPORTS_REFUSED, useStatusRefusals } from '../../routes/statusRefusals';
import { USE_BLUETOOTH, WIFI_UNREACHED_CHIP, wifiProblem } from '../../routes/wifiReach';
import { useAppStore } from '../../stores/appStore';
import { DEMO_DEVICE_ID, SELECTABLE_ROUTES } from '../../stores/constants';
import { useRouteStore } from '../../stores/routeStore';

/** What the user can do with a controller this application cannot pair. */
export const LEGACY_HINT =
  "Its firmware predates secure pairing, so it can't be added here. Update the controller to current firmware; it then offers Add device on this card.";

export interface CardModel {
  deviceId: string;
  name: string;
  managed: boolean;
  session: BleDeviceSession | undefined;
}

export interface DeviceCardProps {
  card: CardModel;
  error: string | undefined;
  adopting: boolean;
  menuOpen: boolean;
  onToggleMenu(): void;
  onChooseRoute(route: ConnectionRouteId): void;
  /** Back to Bluetooth, and the device opened there. */
  onUseBluetooth(): void;
  onOpen(): void;
  onAdopt(): void;
  onRemove(): void;
}

function chip(status: RouteStatus | undefined, shortLabel: string): { className: string; text: string } {
  switch (status?.health) {
    case 'connected':
      return { className: 'conn-chip-ok', text: `Connected via ${shortLabel}` };
    case 'validating':
      return { className: 'conn-chip-info', text: status?.detail || 'Validating\u2026' };
    case 'error':
      // The transport's own text says nothing to a person; the card says what it means.
      if (status.unreachable) return { className: 'conn-chip-err', text: WIFI_UNREACHED_CHIP };
      return { className: 'conn-chip-err', text: status?.detail || 'Connection error' };
    case 'unavailable':
      return { className: 'conn-chip-off', text: 'Not available yet' };
    default:
      return { className: 'conn-chip-off', text: 'Not validated' };
  }
}

export function DeviceCard(props: DeviceCardProps) {
  const { card, error, adopting, menuOpen } = props;
  const route = useRouteStore((s) => effectiveRoute(s.routeByDevice, card.deviceId));
  const routeStatus = useRouteStore((s) => s.statusByDevice[card.deviceId]);
  const rssi = useAppStore((s) => s.rssiByDevice[card.deviceId]);
  const reportsRefused = useStatusRefusals((s) => s.refused[card.deviceId] === true) && card.managed;
  const sessionState = card.session?.connectionState ?? 'disconnected';
  const state = displayConnectionState(route, sessionState, routeStatus);
  // No status on another route is idle: nothing has been checked yet.
  const status: RouteStatus | undefined = route === 'ble' ? bleRouteStatus(card.session, rssi) : routeStatus;
  const shortLabel = routeShortLabel(route);

  const badge = card.managed
    ? sessionState === 'connected'
      ? { className: 'paired', text: 'Paired' }
      : { className: 'managed', text: 'Managed' }
    : { className: 'adopt', text: 'Adopt' };
  const connectionText =
    card.managed && state === 'connected'
      ? 'Connected'
      : state === 'connecting'
        ? 'Connecting...'
        : card.session
          ? // A controller too old to pair is there, but nothing here can adopt it.
            card.managed || !card.session.isAdoptionProtocol
            ? 'Available'
            : 'Ready to adopt'
          : 'Offline';
  const statusChip = chip(status, shortLabel);
  const problem = card.managed ? wifiProblem(card.name, route, status, card.session) : null;

  return (
    <li className={`dm-card ${card.managed ? 'is-managed' : 'is-nearby'}`} data-device-id={card.deviceId}>
      <img className="dm-card-image" src={deviceCardImage(card.name)} alt={card.name} />
      <div className="dm-card-body">
        <div className="dm-card-line">
          <span className="dm-card-name">{card.name}</span>
          {/* The demo controller is always listed: removing it could never take. */}
          {card.managed && card.deviceId !== DEMO_DEVICE_ID ? (
            <button
              type="button"
              className="dm-card-remove"
              aria-label={`Remove ${card.name}`}
              title="Remove device"
              onClick={props.onRemove}
            >
              Remove
            </button>
          ) : null}
        </div>
        <div className="dm-card-line">
          <span className={`dm-badge ${badge.className}`}>{badge.text}</span>
          <span className={`dm-card-state ${state}`}>{connectionText}</span>
        </div>
        {card.managed ? (
          <div className="dm-card-route">
            {typeof status?.signal === 'number' ? (
              <SignalBars rssi={status.signal as number} kind={route === 'ble' ? 'ble' : 'wifi'} transport={shortLabel} />
            ) : null}
            <div className="dm-conn-row">
              <button
                type="button"
                className="dm-conn-button"
                aria-expanded={menuOpen}
                aria-haspopup="menu"
                onClick={props.onToggleMenu}
              >
                {`Connection type: ${shortLabel} \u25BE`}
              </button>
              <span className={`conn-chip ${statusChip.className}`} title={status?.unreachable ? undefined : (status?.full ?? status?.detail ?? undefined)}>
                {statusChip.text}
              </span>
              {menuOpen ? (
                <ul className="dm-conn-menu" role="menu">
                  {SELECTABLE_ROUTES.map((id) => (
                    <li key={id} role="none">
                      <button
                        type="button"
                        role="menuitemradio"
                        aria-checked={id === route}
                        onClick={() => props.onChooseRoute(id)}
                      >
                        {`${id === route ? '\u25CF' : '\u25CB'} ${routeLabel(id)}`}
                      </button>
                    </li>
                  ))}
                </ul>
              ) : null}
            </div>
          </div>
        ) : null}
        {problem ? (
          <p className="dm-card-error" role="alert">
            {problem.text}
            {problem.bluetoothReaches ? (
              <button type="button" className="dm-card-use-ble" onClick={props.onUseBluetooth}>
                {USE_BLUETOOTH}
              </button>
            ) : null}
          </p>
        ) : null}
        {reportsRefused ? (
          <p className="dm-card-error" role="alert">
            {REPORTS_REFUSED}
          </p>
        ) : null}
        {error ? (
          <p className="dm-card-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="dm-card-actions">
          {card.managed ? (
            state === 'connected' ? (
              <button type="button" className="primary" onClick={props.onOpen}>
                Open
              </button>
            ) : null
          ) : card.session?.isAdoptionProtocol ? (
            <button type="button" className="primary" disabled={adopting} onClick={props.onAdopt}>
              {adopting ? 'Adopting\u2026' : 'Add device'}
            </button>
          ) : (
            <span className="dm-legacy-block">
              <span className="dm-legacy" title={LEGACY_HINT}>
                Legacy device (firmware too old)
              </span>
              <span className="dm-legacy-hint">{LEGACY_HINT}</span>
            </span>
          )}
        </div>
      </div>
    </li>
  );
}
