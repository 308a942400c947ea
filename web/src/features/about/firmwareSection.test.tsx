import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { AmbientBrowserProvider } from '../../stores/AmbientBrowserProvider';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { initialFirmwareUpdateFields, useFirmwareUpdateStore } from '../../stores/firmwareUpdateStore';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { DEV, openOverBluetooth, openOverWifi, readySession } from '../../testing/deviceKit';
import type { CommandEnd } from '../../bridge/types';
import { snapshot } from '../../testing/fixtures';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { AboutPanel } from './AboutPanel';
import { resetFirmwareLookupsForTest } from '../../app/firmwareLookup';
import { FirmwareUpdateNotice } from '../../components/FirmwareUpdateNotice';
import { NO_VARIANT_HINT, otaErrorText } from './firmwareModel';
import { restartIsAwaited } from '../../routes/offLedger';

const VARIANT = 'zelvo-v2-esp32s3-secure';
const LATEST = { version: '2.5.0', url: 'https://fw.test/brava-2.5.0.bin', variant: VARIANT, sha256: 'cd'.repeat(32), size: 1441792, release_notes: 'Steadier WiFi.' };

let openDevice: (deviceId: string) => void = () => undefined;
function Open({ children }: { children: React.ReactNode }) {
  const { setTimelineDeviceId } = useShowEditor();
  openDevice = setTimelineDeviceId;
  useEffect(() => setTimelineDeviceId(DEV), [setTimelineDeviceId]);
  return <>{children}</>;
}
const renderOpen = (node: React.ReactNode) =>
  render(
    <ShowEditorProvider>
      <AmbientBrowserProvider>
        <Open>{node}</Open>
      </AmbientBrowserProvider>
    </ShowEditorProvider>,
  );
const build = (fields: Record<string, unknown>) => useDeviceDataStore.getState().setBuildInfoByDevice({ [DEV]: fields });
const click = async (name: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name }));
  });
};
const status = () => useAppStore.getState().scanMessage;

describe('the Firmware Update section', () => {
  let kit: RouteKit;
  beforeEach(() => {
    kit = setUpRouteKit();
    useFirmwareUpdateStore.setState(initialFirmwareUpdateFields());
    openOverBluetooth();
    useDeviceDataStore.getState().setSystemByDevice({ [DEV]: { model: 'brava' } });
    build({ version: '2.4.1', nvs_hw_variant: VARIANT, hw_variant: VARIANT });
  });
  afterEach(() => {
    cleanup();
    kit.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('checks, offers the newer build and starts it over Bluetooth, catching up ten times', async () => {
    vi.useFakeTimers();
    kit.bridge.answer('cloud_get_firmware_latest', LATEST);
    kit.bridge.answer('ble_ota_begin_url', snapshot([readySession()]));
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession()]));
    renderOpen(<AboutPanel />);
    await click('Check for Update');
    expect(kit.bridge.callsOf('cloud_get_firmware_latest')).toEqual([{ variant: VARIANT }]);
    expect(status()).toBe('Firmware check complete: latest is v2.5.0');
    expect(screen.getByText(/Update available:/).textContent).toBe('Update available: v2.5.0 (current v2.4.1)');
    expect(screen.getByText('Steadier WiFi.')).toBeTruthy();

    await click('Install Update');
    expect(kit.bridge.callsOf('ble_ota_begin_url')).toEqual([
      { deviceId: DEV, url: LATEST.url, variant: VARIANT, sha256: LATEST.sha256, size: LATEST.size },
    ]);
    expect(status()).toBe(`Starting OTA v2.5.0 on ${DEV}…`);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30000);
    });
    expect(kit.bridge.callsOf('get_ble_scan_snapshot')).toHaveLength(10);
    expect(kit.lines()).toContain('[ota] install clicked — route=ble v2.5.0');
  });

  // A secure controller answers its refusal; a legacy one ends the start with ERROR.
  const REFUSED = 'Porch reported an error while handling OTA_BEGIN_URL.';
  const ended = (ok: boolean, detail = ''): CommandEnd => ({ seq: 41, command: 'OTA_BEGIN_URL', ok, cause: 'device', detail });
  it.each([
    ['answers a known refusal', { lastResponseCommand: 'OTA_BEGIN_URL', lastResponsePayload: '{"status":"error","msg":"wrong_variant"}', lastResponseSeq: 41, recentEnds: [ended(true)] }, otaErrorText('wrong_variant'), true],
    ['answers a refusal of its own', { lastResponseCommand: 'OTA_BEGIN_URL', lastResponsePayload: '{"status":"error","msg":"flash_locked"}', lastResponseSeq: 41, recentEnds: [ended(true)] }, otaErrorText('flash_locked'), true],
    ['ends it with ERROR', { recentEnds: [ended(false, REFUSED)] }, REFUSED, false],
  ])('a Bluetooth update start the device %s says it did not start, in words, and is not taken as running', async (_name, session, words, banner) => {
    kit.bridge.answer('cloud_get_firmware_latest', LATEST);
    kit.bridge.answer('ble_ota_begin_url', { ...snapshot([readySession(session)]), sent: { seq: 41, command: 'OTA_BEGIN_URL' } });
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession()]));
    renderOpen(<AboutPanel />);
    await click('Check for Update');
    await click('Install Update');
    expect(status()).toContain(`OTA failed to start: ${words}`);
    if (banner) expect(screen.getByRole('alert').textContent).toBe(`⚠ ${words}`);
    expect(restartIsAwaited(DEV)).toBe(false);
  });

  it('reads an equal version as up to date and explains a variant with nothing published', async () => {
    kit.bridge.answer('cloud_get_firmware_latest', { ...LATEST, version: '2.4.1.0' });
    renderOpen(<AboutPanel />);
    await click('Check for Update');
    expect(screen.getByText('✓ Firmware is up to date (v2.4.1)')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Install Update' })).toBeNull();

    kit.bridge.fail('cloud_get_firmware_latest', 'not_found');
    await click('Check for Update');
    expect(screen.getByRole('alert').textContent).toBe(`⚠ No firmware published for variant ${VARIANT}`);
    expect(status()).toBe(`Firmware check failed for ${DEV}`);
    expect(screen.queryByText(/up to date/)).toBeNull();

    // The catalogue never reached: the client's text stays, after a plain line.
    kit.bridge.fail('cloud_get_firmware_latest', 'error: error sending request for url (https://cloud.example/firmware/latest)');
    await click('Check for Update');
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe(
      '⚠ Couldn’t reach the update server — check the internet connection and try again.' +
        'Update check failed: error: error sending request for url (https://cloud.example/firmware/latest)',
    );
    expect(alert.querySelectorAll('br')).toHaveLength(1);
  });

  const secondDevice = () =>
    useDeviceDataStore.getState().setSystemByDevice((old) => ({ ...old, 'dev-2': { model: 'torvi' } }));

  it('offers a check result only to the device and variant it was asked for', async () => {
    kit.bridge.answer('cloud_get_firmware_latest', LATEST);
    const other = readySession({}, 'dev-2');
    useAppStore.getState().setScanSnapshot(snapshot([readySession(), other]));
    useDeviceDataStore.getState().setBuildInfoByDevice({
      [DEV]: { version: '2.4.1', nvs_hw_variant: VARIANT },
      'dev-2': { version: '1.0.0', nvs_hw_variant: 'zelvo-torvi-esp32s3' },
    });
    secondDevice();
    renderOpen(<AboutPanel />);
    await click('Check for Update');
    expect(screen.getByRole('button', { name: 'Install Update' })).toBeTruthy();

    await act(async () => openDevice('dev-2'));
    expect(screen.getByRole('button', { name: 'Check for Update' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Install Update' })).toBeNull();
    expect(screen.queryByText(/Update available:/)).toBeNull();
    // Coming back does not bring the old result back either: the next check does.
    await act(async () => openDevice(DEV));
    expect(screen.queryByRole('button', { name: 'Install Update' })).toBeNull();

    await click('Check for Update');
    expect(screen.getByRole('button', { name: 'Install Update' })).toBeTruthy();
    await act(async () => build({ version: '2.4.1', nvs_hw_variant: 'zelvo-torvi-esp32s3' }));
    expect(screen.queryByRole('button', { name: 'Install Update' })).toBeNull();
  });

  it('drops a check answered after the device changed', async () => {
    let answer: (value: unknown) => void = () => undefined;
    kit.bridge.on('cloud_get_firmware_latest', () => new Promise((resolve) => (answer = resolve)));
    useAppStore.getState().setScanSnapshot(snapshot([readySession(), readySession({}, 'dev-2')]));
    secondDevice();
    useDeviceDataStore.getState().setBuildInfoByDevice({
      [DEV]: { version: '2.4.1', nvs_hw_variant: VARIANT },
      'dev-2': { version: '2.4.1', nvs_hw_variant: VARIANT },
    });
    renderOpen(<AboutPanel />);
    await click('Check for Update');
    await act(async () => openDevice('dev-2'));
    await act(async () => answer(LATEST));
    expect(screen.queryByRole('button', { name: 'Install Update' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Check for Update' }).textContent).toBe('Check for Update');
  });

  it('keeps Install Update disabled while an update of the device is followed over WiFi', async () => {
    openOverWifi();
    kit.bridge.answer('cloud_get_firmware_latest', LATEST);
    renderOpen(<AboutPanel />);
    await click('Check for Update');
    const install = () => screen.getByRole('button', { name: 'Install Update' }) as HTMLButtonElement;
    expect(install().disabled).toBe(false);
    act(() => useFirmwareUpdateStore.setState({ updateByDevice: { [DEV]: 1 } }));
    expect(install().disabled).toBe(true);
    act(() => useFirmwareUpdateStore.setState({ updateByDevice: { 'dev-2': 2 } }));
    expect(install().disabled).toBe(false);
  });

  it('a double click over Bluetooth starts one update, held until the device reports its end, and a failure sends nothing again', async () => {
    kit.bridge.answer('cloud_get_firmware_latest', LATEST);
    kit.bridge.answer('ble_ota_begin_url', snapshot([readySession()]));
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession()]));
    renderOpen(<AboutPanel />);
    await click('Check for Update');
    const install = () => screen.getByRole('button', { name: 'Install Update' }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(install());
      fireEvent.click(install());
    });
    expect(kit.bridge.callsOf('ble_ota_begin_url')).toHaveLength(1);
    expect(install().disabled).toBe(true);
    await act(async () => kit.bridge.emit('ota-progress', { deviceId: DEV, payload: '{"ota":"progress","pct":40}' }));
    expect(install().disabled).toBe(true);
    await act(async () => kit.bridge.emit('ota-progress', { deviceId: DEV, payload: '{"ota":"error","msg":"timeout"}' }));
    expect(screen.getByRole('alert').textContent).toBe(`⚠ ${otaErrorText('timeout')}`);
    expect(install().disabled).toBe(false);
    expect(kit.bridge.callsOf('ble_ota_begin_url')).toHaveLength(1);
  });

  it('a Bluetooth update goes on being followed while the tab is left: back on About it reads as the device reported it', async () => {
    kit.bridge.answer('cloud_get_firmware_latest', LATEST);
    kit.bridge.answer('ble_ota_begin_url', snapshot([readySession()]));
    kit.bridge.answer('get_ble_scan_snapshot', snapshot([readySession()]));
    const view = renderOpen(<AboutPanel />);
    await click('Check for Update');
    await click('Install Update');
    await act(async () => kit.bridge.emit('ota-progress', { deviceId: DEV, payload: '{"ota":"progress","pct":40}' }));
    view.unmount();
    await act(async () => kit.bridge.emit('ota-progress', { deviceId: DEV, payload: '{"ota":"error","msg":"bad_hash"}' }));
    renderOpen(<AboutPanel />);
    expect(screen.getByRole('alert').textContent).toBe(`⚠ ${otaErrorText('bad_hash')}`);
  });

  it('without a variant cannot check and says why', () => {
    build({ version: '2.4.1' });
    renderOpen(<AboutPanel />);
    const check = screen.getByRole('button', { name: 'Check for Update' }) as HTMLButtonElement;
    expect(check.disabled).toBe(true);
    expect(check.title).toBe(NO_VARIANT_HINT);
    expect(screen.getByText(NO_VARIANT_HINT).getAttribute('role')).toBe('status');
  });

  it('warns of a variant mismatch and an unconfirmed image', () => {
    build({ version: '2.4.1', nvs_hw_variant: VARIANT, hw_variant: 'zelvo-torvi-esp32s3', image_state: 'pending_verify' });
    renderOpen(<AboutPanel />);
    const alerts = screen.getAllByRole('alert').map((a) => a.textContent);
    expect(alerts[0]).toBe(`⚠ Variant mismatch: device identity is ${VARIANT} but running image is built for zelvo-torvi-esp32s3.`);
    expect(alerts[1]).toMatch(/^⚠ This update has been installed but not yet confirmed\. It is marked pending verification — /);
  });

  it('flashes only https URLs, sending the trimmed one', async () => {
    kit.bridge.answer('send_ble_command', snapshot([readySession()]));
    renderOpen(<AboutPanel />);
    const input = screen.getByRole('textbox', { name: 'Firmware URL' });
    fireEvent.change(input, { target: { value: ' http://fw.test/a.bin ' } });
    await click('Flash URL');
    expect(status()).toBe('Only https firmware URLs can be flashed.');
    expect(kit.bridge.callsOf('send_ble_command')).toEqual([]);

    fireEvent.change(input, { target: { value: ' https://fw.test/a.bin ' } });
    await click('Flash URL');
    expect(kit.bridge.callsOf('send_ble_command').map((a) => a.commandText)).toEqual(['OTA_BEGIN:https://fw.test/a.bin']);
    expect(status()).toBe(`Starting OTA on ${DEV}…`);
  });

  it('a Flash URL the controller refuses is said beside the button, in words, without the doubled prefix', async () => {
    kit.bridge.fail('send_ble_command', 'refused: v1 OTA_BEGIN failed with result code InvalidArgs');
    renderOpen(<AboutPanel />);
    fireEvent.change(screen.getByRole('textbox', { name: 'Firmware URL' }), { target: { value: 'https://fw.test/a.bin' } });
    await click('Flash URL');
    const said = screen.getByRole('alert');
    expect(said.previousElementSibling?.classList.contains('fw-url-row')).toBe(true);
    expect(said.textContent).toMatch(/^The controller refused to start the update \(InvalidArgs\)\. It downloads the file over its own WiFi/);
    expect(status()).not.toMatch(/OTA_BEGIN failed: .*OTA_BEGIN failed/);
  });

  it('stores the progress events of any device and shows the open one', async () => {
    renderOpen(<AboutPanel />);
    await act(async () => {
      kit.bridge.emit('ota-progress', { deviceId: 'other', payload: '{"ota":"progress","pct":5}' });
      kit.bridge.emit('ota-progress', { deviceId: DEV, payload: '{"ota":"error","msg":"no_wifi"}' });
    });
    expect(useDeviceDataStore.getState().otaProgressByDevice.other).toBe('{"ota":"progress","pct":5}');
    expect(screen.getByText(/isn't connected to a network/).textContent).toMatch(/^⚠ Firmware updates download over WiFi/);
  });
});

describe('the update notice', () => {
  let kit: RouteKit;
  beforeEach(() => {
    kit = setUpRouteKit();
    resetFirmwareLookupsForTest();
    openOverBluetooth();
  });
  afterEach(() => {
    cleanup();
    kit.uninstall();
    vi.restoreAllMocks();
  });

  it('announces a newer build and opens About', async () => {
    build({ version: '2.4.1', hw_variant: VARIANT });
    kit.bridge.answer('cloud_get_firmware_latest', LATEST);
    const onOpenAbout = vi.fn();
    renderOpen(<FirmwareUpdateNotice onOpenAbout={onOpenAbout} />);
    const notice = await screen.findByRole('status');
    expect(notice.textContent).toBe('Firmware updateVersion 2.5.0 is available — this device is running 2.4.1.View in About');
    fireEvent.click(screen.getByRole('button', { name: 'View in About' }));
    expect(onOpenAbout).toHaveBeenCalledTimes(1);
  });

  it('shows nothing and asks nothing without a variant, nor for the current build', async () => {
    build({ version: '2.4.1' });
    kit.bridge.answer('cloud_get_firmware_latest', { ...LATEST, version: '2.4.1' });
    const { container } = renderOpen(<FirmwareUpdateNotice onOpenAbout={() => undefined} />);
    await act(async () => undefined);
    expect(kit.bridge.callsOf('cloud_get_firmware_latest')).toEqual([]);
    await act(async () => build({ version: '2.4.1', hw_variant: VARIANT }));
    expect(kit.bridge.callsOf('cloud_get_firmware_latest')).toHaveLength(1);
    expect(container.textContent).toBe('');
  });
});
