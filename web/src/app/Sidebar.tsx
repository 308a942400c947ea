import { useMemo, useState } from 'react';
import { SignalBars } from '../components/SignalBars';
import { routeShortLabel } from '../routes/connectionRoutes';
import { useAppStore } from '../stores/appStore';
import { DEMO_DEVICE_ID } from '../stores/constants';
import { useRouteStore } from '../stores/routeStore';
import { confirmDiscard } from '../stores/discardGuard';
import { useShowEditor } from '../stores/ShowEditorProvider';
import type { View } from './frame';
import { SidebarFaultBadge } from './SidebarFaultBadge';
import { sidebarRows, type SidebarRow } from './sidebarRows';

/** The state of a device Bluetooth reaches while its WiFi route does not. */
export const SIDEBAR_WIFI_UNREACHABLE = 'WiFi unreachable';

export interface SidebarProps {
  view: View;
  onSelectView(view: View): void;
}

function NavItem({ label, target, view, onSelectView }: { label: string; target: View } & SidebarProps) {
  const current = view === target;
  return (
    <button
      type="button"
      className={current ? 'sidebar-nav-item active' : 'sidebar-nav-item'}
      aria-current={current ? 'page' : undefined}
      onClick={() => onSelectView(target)}
    >
      {label}
    </button>
  );
}

function DeviceRow({ row, online, onOpen }: { row: SidebarRow; online: boolean; onOpen(deviceId: string): void }) {
  const { timelineDeviceId } = useShowEditor();
  const rssi = useAppStore((s) => s.rssiByDevice[row.deviceId]);
  const status = useRouteStore((s) => s.statusByDevice[row.deviceId]);
  const open = timelineDeviceId === row.deviceId;
  const reading = row.route === 'ble' ? (row.connectionState === 'connected' ? rssi : undefined) : (status?.signal ?? undefined);
  return (
    <li>
      <button
        type="button"
        className={open ? 'sidebar-device active' : 'sidebar-device'}
        aria-pressed={open}
        data-device-id={row.deviceId}
        onClick={() => onOpen(row.deviceId)}
      >
        <span className={`sidebar-device-dot ${row.connectionState}`} aria-hidden="true" />
        <span className="sidebar-device-text">
          {/* The row is narrower than most names: the tooltip holds the whole of it. */}
          <span className="sidebar-device-name" title={row.name || row.deviceId}>
            {row.name || row.deviceId}
          </span>
          <span className="sidebar-device-meta">
            {row.deviceId === DEMO_DEVICE_ID ? (
              <span className="sidebar-device-badge demo">Demo</span>
            ) : (
              <span className="sidebar-device-state">{row.wifiUnreachable ? SIDEBAR_WIFI_UNREACHABLE : row.connectionState}</span>
            )}
            <SidebarFaultBadge deviceId={row.deviceId} />
          </span>
        </span>
        {online && reading !== undefined ? (
          <SignalBars rssi={reading} kind={row.route === 'ble' ? 'ble' : 'wifi'} transport={routeShortLabel(row.route)} compact />
        ) : null}
      </button>
    </li>
  );
}

function DeviceGroup({
  title,
  listName,
  emptyText,
  rows,
  online,
  onOpen,
}: {
  title: string;
  listName: string;
  emptyText: string;
  rows: SidebarRow[];
  online: boolean;
  onOpen(deviceId: string): void;
}) {
  const [expanded, setExpanded] = useState(true);
  return (
    <div className="sidebar-group">
      <button type="button" className="sidebar-group-header" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
        <span className="sidebar-group-title">{title}</span>
        {rows.length > 0 ? <span className="sidebar-group-count">{rows.length}</span> : null}
        <span className="sidebar-group-chevron" aria-hidden="true">
          {expanded ? '▼' : '▶'}
        </span>
      </button>
      {expanded ? (
        rows.length === 0 ? (
          <p className="sidebar-group-empty">{emptyText}</p>
        ) : (
          <ul className="sidebar-device-list" aria-label={listName}>
            {rows.map((row) => (
              <DeviceRow key={row.deviceId} row={row} online={online} onOpen={onOpen} />
            ))}
          </ul>
        )
      ) : null}
    </div>
  );
}

export function Sidebar({ view, onSelectView }: SidebarProps) {
  const { setTimelineDeviceId, timelineDeviceId } = useShowEditor();
  const capabilities = useAppStore((s) => s.capabilities);
  const snapshot = useAppStore((s) => s.scanSnapshot);
  const managed = useAppStore((s) => s.cachedManagedDevices);
  const routeByDevice = useRouteStore((s) => s.routeByDevice);
  const statusByDevice = useRouteStore((s) => s.statusByDevice);

  const rows = useMemo(
    () => sidebarRows(managed, snapshot, routeByDevice, statusByDevice),
    [managed, snapshot, routeByDevice, statusByDevice],
  );
  const isOnline = (row: SidebarRow) => row.connectionState !== 'disconnected' || row.wifiUnreachable;
  const online = rows.filter(isOnline);
  const offline = rows.filter((row) => !isOnline(row));
  const connectedCount = rows.filter((row) => row.connectionState === 'connected').length;

  // Another controller replaces the working copy; unsaved edits go only once the user agrees.
  const openDevice = (deviceId: string) => {
    const open = () => {
      setTimelineDeviceId(deviceId);
      onSelectView('timeline');
    };
    if (deviceId === timelineDeviceId) open();
    else confirmDiscard(open);
  };

  return (
    <aside className="app-sidebar" aria-label="Primary navigation">
      <div className="sidebar-brand">
        <strong>{capabilities.appName}</strong>
        <span className="sidebar-version">v{capabilities.appVersion}</span>
      </div>

      <div className="sidebar-section">
        <p className="sidebar-section-label">Device Manager</p>
        <NavItem label="Device Manager" target="devices" view={view} onSelectView={onSelectView} />
      </div>

      <div className="sidebar-devices">
        {rows.length === 0 ? (
          <p className="sidebar-group-empty">No managed devices yet.</p>
        ) : (
          <>
            <DeviceGroup title="Online" listName="Online devices" emptyText="No devices online." rows={online} online onOpen={openDevice} />
            <DeviceGroup
              title="Offline"
              listName="Offline devices"
              emptyText="No devices offline."
              rows={offline}
              online={false}
              onOpen={openDevice}
            />
          </>
        )}
      </div>

      <div className="sidebar-footer">
        <p className="sidebar-section-label">Documentation</p>
        <NavItem label="Device Guides" target="documentation" view={view} onSelectView={onSelectView} />
        <div className="sidebar-status">
          <span>BLE</span>
          <span className="sidebar-status-value">{snapshot.isScanning ? 'Scanning' : 'Idle'}</span>
        </div>
        <div className="sidebar-status">
          <span>Connected</span>
          <span className="sidebar-status-value">{connectedCount}</span>
        </div>
      </div>
    </aside>
  );
}
