import { useEffect, useReducer } from 'react';
import { signalBarCount, signalWord, wifiEnabled, type WifiConnectResult, type WifiNetwork, type WifiStatus } from '../../model/wifi';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useAppStore } from '../../stores/appStore';
import { useRouteStore } from '../../stores/routeStore';
import { effectiveRoute } from '../../routes/connectionRoutes';
import { switchToBluetooth, USE_BLUETOOTH, wifiProblem } from '../../routes/wifiReach';
import '../../components/panel.css';
import { LockIcon } from '../../components/icons';
import { StatusLine } from '../../components/StatusLine';
import { INITIAL_WIFI_FORM, wifiFormReducer, type WifiForm, type WifiFormAction } from './wifiForm';
import { useWifiSettingsState } from './useWifiSettingsState';

function StatusCards({ status }: { status: WifiStatus }) {
  return (
    <div className="tp-cards">
      <div className="tp-card">
        <div className="tp-card-title">Connection</div>
        <div className="tp-card-value">{status.connected ? 'Connected' : 'Not connected'}</div>
        <div className="tp-card-note">{status.mode === 'off' ? 'WiFi disabled' : `Mode: ${status.mode}`}</div>
      </div>
      <div className="tp-card">
        <div className="tp-card-title">Network</div>
        <div className="tp-card-value">{status.ssid || '—'}</div>
        <div className="tp-card-note">{status.ip ? `IP: ${status.ip}` : 'No IP assigned'}</div>
      </div>
      {status.mode === 'ap' && status.clients !== null ? (
        <div className="tp-card">
          <div className="tp-card-title">Clients</div>
          <div className="tp-card-value">{status.clients}</div>
          <div className="tp-card-note">connected to AP</div>
        </div>
      ) : null}
      {status.mode === 'station' && status.rssi !== null ? (
        <div className="tp-card">
          <div className="tp-card-title">Signal</div>
          <div className="tp-card-value">{status.rssi} dBm</div>
          <div className="tp-card-note">{signalWord(status.rssi)}</div>
        </div>
      ) : null}
    </div>
  );
}

function Bars({ rssi }: { rssi: number | null }) {
  const lit = signalBarCount(rssi);
  return (
    <span className="tp-bars" role="img" aria-label={`Signal: ${lit} bars`}>
      {[1, 2, 3, 4].map((n) => (
        <span key={n} className={n <= lit ? 'tp-bar lit' : 'tp-bar'} style={{ height: 3 + n * 3 }} />
      ))}
    </span>
  );
}

function NetworkList({ networks, scanning, selected, onChoose }: {
  networks: WifiNetwork[] | undefined;
  scanning: boolean;
  selected: string;
  onChoose(ssid: string): void;
}) {
  if (scanning) return <p className="muted">Scanning for networks…</p>;
  if (!networks) return <p className="muted">Press Scan to find networks.</p>;
  if (networks.length === 0) return <p className="muted">No networks found.</p>;
  return (
    <ul className="tp-list" aria-label="Nearby Networks">
      {networks.map((network, index) => (
        <li key={`${network.ssid}-${index}`}>
          <button
            type="button"
            className={network.ssid === selected ? 'tp-network selected' : 'tp-network'}
            aria-pressed={network.ssid === selected}
            onClick={() => onChoose(network.ssid)}
          >
            <span className="tp-lock">{network.secure === false ? null : <LockIcon label="Secured" />}</span>
            <span className="tp-network-name">{network.ssid}</span>
            {network.rssi !== null ? <span className="tp-network-rssi">{network.rssi} dBm</span> : null}
            <Bars rssi={network.rssi} />
          </button>
        </li>
      ))}
    </ul>
  );
}

function joinResultText(result: WifiConnectResult | undefined): string | null {
  if (!result) return null;
  if (result.status === 'failed') return "Couldn't connect — check the password is correct and the network is in range.";
  return result.ip ? `Connected — ${result.ip}` : 'Connected';
}

function PasswordField({ id, label, placeholder, value, visible, onChange, onToggle }: {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  visible: boolean;
  onChange(value: string): void;
  onToggle(): void;
}) {
  return (
    <div className="tp-field">
      <label htmlFor={id}>{label}</label>
      <div className="tp-password">
        <input
          id={id}
          type={visible ? 'text' : 'password'}
          placeholder={placeholder}
          value={value}
          autoComplete="off"
          spellCheck={false}
          onChange={(event) => onChange(event.target.value)}
        />
        <button type="button" tabIndex={-1} aria-label={visible ? 'Hide password' : 'Show password'} onClick={onToggle}>
          {visible ? 'Hide' : 'Show'}
        </button>
      </div>
    </div>
  );
}

interface FormProps {
  form: WifiForm;
  dispatch(action: WifiFormAction): void;
  blocked: boolean;
  saving: boolean;
}

function StationForm({ form, dispatch, blocked, saving, scanning, networks, result, onConnect, onScan }: FormProps & {
  scanning: boolean;
  networks: WifiNetwork[] | undefined;
  result: WifiConnectResult | undefined;
  onConnect(): void;
  onScan(): void;
}) {
  const resultText = joinResultText(result);
  return (
    <>
      <div className="tp-form">
        <div className="tp-field">
          <label htmlFor="wifi-ssid">SSID</label>
          <input
            id="wifi-ssid"
            placeholder="Network name"
            value={form.ssid}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            onChange={(event) => dispatch({ type: 'setSsid', value: event.target.value })}
          />
        </div>
        <PasswordField
          id="wifi-password"
          label="Password"
          placeholder="Wi-Fi password"
          value={form.password}
          visible={form.passwordVisible}
          onChange={(value) => dispatch({ type: 'setPassword', value })}
          onToggle={() => dispatch({ type: 'togglePasswordVisible' })}
        />
        <div className="tp-actions">
          {scanning ? <span className="tp-badge">Scanning…</span> : null}
          <button type="button" disabled={blocked || saving || form.ssid.trim() === ''} className="primary" onClick={onConnect}>
            {saving ? 'Connecting…' : 'Connect'}
          </button>
          <button type="button" disabled={blocked || scanning} onClick={onScan}>
            {scanning ? 'Scanning…' : 'Scan'}
          </button>
        </div>
      </div>
      <div className="tp-section-head">
        <h3>Nearby Networks</h3>
        {resultText ? <span className={result?.status === 'failed' ? 'tp-result error' : 'tp-result ok'}>{resultText}</span> : null}
      </div>
      <NetworkList
        networks={networks}
        scanning={scanning}
        selected={form.ssid}
        onChoose={(ssid) => dispatch({ type: 'setSsid', value: ssid })}
      />
    </>
  );
}

function AccessPointForm({ form, dispatch, blocked, saving, onStart }: FormProps & { onStart(): void }) {
  return (
    <div className="tp-form">
      <div className="tp-field">
        <label htmlFor="wifi-ap-ssid">AP Name (SSID)</label>
        <input
          id="wifi-ap-ssid"
          placeholder="e.g. Zelvo-Device"
          value={form.apSsid}
          autoComplete="off"
          spellCheck={false}
          onChange={(event) => dispatch({ type: 'setApSsid', value: event.target.value })}
        />
      </div>
      <PasswordField
        id="wifi-ap-password"
        label="Password"
        placeholder="Min 8 characters (leave blank for open)"
        value={form.apPassword}
        visible={form.apPasswordVisible}
        onChange={(value) => dispatch({ type: 'setApPassword', value })}
        onToggle={() => dispatch({ type: 'toggleApPasswordVisible' })}
      />
      <div className="tp-actions">
        <button type="button" className="primary" disabled={blocked || saving || form.apSsid.trim() === ''} onClick={onStart}>
          {saving ? 'Starting…' : 'Start Access Point'}
        </button>
      </div>
    </div>
  );
}

/**
 * The tab of a device it cannot configure now. A device on a WiFi route that
 * cannot reach it (say after a wrong WiFi password) is configured over
 * Bluetooth when Bluetooth reaches it: the tab says so and offers the switch.
 */
export function NotControllable({ deviceId }: { deviceId: string | null }) {
  const session = useAppStore((s) => s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId));
  const entry = useAppStore((s) => s.cachedManagedDevices.find((d) => d.deviceId === deviceId));
  const route = useRouteStore((s) => (deviceId ? effectiveRoute(s.routeByDevice, deviceId) : 'ble'));
  const status = useRouteStore((s) => (deviceId ? s.statusByDevice[deviceId] : undefined));
  const problem = deviceId ? wifiProblem((session ? session.name : entry?.name) || deviceId, route, status, session) : null;
  if (!deviceId || !problem?.bluetoothReaches) return <p className="muted">Connect to a device to configure WiFi.</p>;
  return (
    <p className="muted" role="alert">
      {`${problem.text} ${WIFI_OVER_BLUETOOTH}`}{' '}
      <button type="button" onClick={() => switchToBluetooth(deviceId)}>
        {USE_BLUETOOTH}
      </button>
    </p>
  );
}

export const WIFI_OVER_BLUETOOTH = 'Its WiFi settings can be changed over Bluetooth.';

export function WifiSettingsPanel() {
  const { timelineDeviceId: deviceId, canControlTimelineDevice, timelineDeviceActiveCommand } = useOpenDeviceControl();
  const state = useWifiSettingsState();
  const [form, dispatch] = useReducer(wifiFormReducer, INITIAL_WIFI_FORM);
  const config = useDeviceDataStore((s) => (deviceId ? (s.wifiByDevice[deviceId]) : undefined));
  const status = useDeviceDataStore((s) => (deviceId ? (s.wifiStatusByDevice[deviceId]) : undefined));
  const networks = useDeviceDataStore((s) => (deviceId ? (s.wifiScanResultsByDevice[deviceId]) : undefined));
  const result = useDeviceDataStore((s) => (deviceId ? (s.wifiConnectResultByDevice[deviceId]) : undefined));

  useEffect(() => {
    if (config) dispatch({ type: 'seedFromInfo', config });
  }, [config]);

  const controllable = Boolean(deviceId) && canControlTimelineDevice;
  const pending = Boolean(timelineDeviceActiveCommand);
  const saving = state.marked('saving', deviceId);
  const scanning = state.marked('scanning', deviceId);
  const reading = state.marked('gettingStatus', deviceId);
  const enabled = wifiEnabled(config);
  const blocked = !controllable || pending;

  return (
    <section className="tp-panel" aria-labelledby="wifi-settings-title">
      <header className="tp-header">
        <h2 id="wifi-settings-title">WiFi Settings</h2>
        <div className="tp-header-actions">
          <button
            type="button"
            role="switch"
            aria-checked={enabled}
            className={enabled ? 'tp-switch on' : 'tp-switch'}
            title={enabled ? 'Click to disable WiFi' : 'Click to enable WiFi'}
            disabled={blocked || saving}
            onClick={() => deviceId && void state.handleToggleWifiEnabled(deviceId)}
          >
            {saving ? 'Saving…' : enabled ? 'WiFi On' : 'WiFi Off'}
          </button>
          <button type="button" disabled={blocked || reading} onClick={() => deviceId && void state.handleGetWifiStatus(deviceId)}>
            {reading ? 'Refreshing…' : 'Refresh Status'}
          </button>
        </div>
      </header>
      <StatusLine />
      {!controllable || !deviceId ? (
        <NotControllable deviceId={deviceId} />
      ) : (
        <>
          {reading ? (
            <p className="muted">Fetching WiFi status…</p>
          ) : status ? (
            <StatusCards status={status} />
          ) : (
            <p className="muted">Click "Refresh Status" to see current WiFi state.</p>
          )}
          <div className="tp-modes" role="radiogroup" aria-label="WiFi mode">
            {(['station', 'ap'] as const).map((mode) => (
              <label key={mode} className={form.mode === mode ? 'tp-mode active' : 'tp-mode'}>
                <input
                  type="radio"
                  name="wifi-mode"
                  checked={form.mode === mode}
                  onChange={() => dispatch({ type: 'setMode', mode })}
                />
                {mode === 'station' ? 'Station (connect to network)' : 'Access Point'}
              </label>
            ))}
          </div>
          {form.mode === 'station' ? (
            <StationForm
              form={form}
              dispatch={dispatch}
              blocked={blocked}
              saving={saving}
              scanning={scanning}
              networks={networks}
              result={result}
              onConnect={() => void state.handleSaveStationWifi(deviceId, { ssid: form.ssid, password: form.password })}
              onScan={() => void state.handleScanWifi(deviceId)}
            />
          ) : (
            <AccessPointForm
              form={form}
              dispatch={dispatch}
              blocked={blocked}
              saving={saving}
              onStart={() => void state.handleSaveApWifi(deviceId, { ssid: form.apSsid, password: form.apPassword })}
            />
          )}
        </>
      )}
    </section>
  );
}
