// Operations on managed devices that the Device Manager and the About tab share:
// the timed Bluetooth scan, removal, rename and factory reset. Each one reports
// through the status line (scanMessage) and leaves the lists as the native side says.

import { channelOf } from '../routes/channel';
import { removalFinished, sendOffsBeforeRemoval } from '../routes/letGo';
import { useManualOutputStore } from '../stores/manualOutputStore';
import { adoptionResetDevice, startBleScan, stopBleScan, unmanageBleDevice } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { refreshSnapshot } from './refreshSnapshot';
import { statusAt, useAppStore } from '../stores/appStore';
import { INITIAL_SCAN_MESSAGE } from '../stores/constants';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { startLoadGeneration } from '../stores/loadGenerations';
import { withoutKey } from '../stores/fieldStore';
import { failedText } from '../routes/refusal';

export const BLE_SCAN_MS = 10000;

const app = () => useAppStore.getState();

export const BLE_SCANNING_TEXT = 'Scanning for Bluetooth devices…';

/**
 * The header's status text. A scan the application starts by itself (a
 * reconnect) reports nothing, so while one runs the start text would say the
 * radio is idle next to a "Scanning..." button.
 */
export function deviceManagerSubtitle(message: string, scanning: boolean): string {
  const idle = message === '' || message === INITIAL_SCAN_MESSAGE;
  if (scanning && idle) return BLE_SCANNING_TEXT;
  return message === '' ? INITIAL_SCAN_MESSAGE : message;
}

const NO_ADAPTER = 'No system BLE adapter detected.';
/** No adapter is no dead end: what still works without one. */
export const noAdapterText = (sentence: string) =>
  `${sentence} The demo controller and controllers on WiFi still work without Bluetooth.`;

/** Starts a scan and stops it again after ten seconds; busy covers the start call only. */
export async function startTimedBleScan(scanMs = BLE_SCAN_MS): Promise<void> {
  const say = statusAt();
  app().setScanBusy(true);
  try {
    app().setScanSnapshot(await startBleScan());
    say('BLE scan started. Scanning for 10 seconds...');
    setTimeout(() => {
      stopBleScan()
        .then((snapshot) => {
          app().setScanSnapshot(snapshot);
          say('Scan complete.');
        })
        .catch((error) => console.error('Auto-stop scan failed:', error));
    }, scanMs);
  } catch (error) {
    await refreshSnapshot();
    const text = errorText(error);
    say(text.startsWith(NO_ADAPTER) ? noAdapterText(text) : failedText('Start scan', error));
  } finally {
    app().setScanBusy(false);
  }
}

export async function removeManagedDevice(deviceId: string): Promise<void> {
  const say = statusAt();
  say(`Removing ${deviceId}...`);
  // What the page switched on there is switched off before it lets go of the device.
  const left = await sendOffsBeforeRemoval(deviceId);
  try {
    app().setScanSnapshot(await unmanageBleDevice(deviceId));
    app().storeManagedDevices(app().cachedManagedDevices.filter((entry) => entry.deviceId !== deviceId));
    removalFinished(deviceId);
    useManualOutputStore.getState().forget(deviceId);
    say(
      left.length === 0
        ? 'Device removed from this application.'
        : `Device removed from this application. Could not switch off: ${left.join(', ')}.`,
    );
  } catch (error) {
    await refreshSnapshot();
    say(`Failed to remove device: ${errorText(error)}`);
  } finally {
    app().setDisconnectModalDeviceId(null);
  }
}

export async function renameDevice(deviceId: string, name: string): Promise<void> {
  const say = statusAt();
  say(`Renaming device ${deviceId}...`);
  try {
    app().setScanSnapshot(await channelOf(deviceId).send(`SET_NAME:${name}`));
    say(`Device renamed to "${name}".`);
  } catch (error) {
    await refreshSnapshot();
    say(`Failed to rename device: ${errorText(error)}`);
  } finally {
    app().setRenameModalDeviceId(null);
    app().setRenameModalValue('');
  }
}

/** Erases the controller's settings and forgets it here; true when the device took it. */
export async function factoryResetDevice(deviceId: string, name: string): Promise<boolean> {
  const say = statusAt();
  try {
    await channelOf(deviceId).run({ label: 'adoption_reset_device', route: 'ble' }, () => adoptionResetDevice(deviceId));
  } catch (error) {
    say(failedText('Factory reset', error));
    return false;
  }
  useDeviceDataStore.getState().setDeviceShowCache((old) => withoutKey(old, deviceId));
  // The erased controller's files are read again when it is paired anew.
  startLoadGeneration(deviceId, 'forget');
  useManualOutputStore.getState().forget(deviceId);
  app().storeManagedDevices(app().cachedManagedDevices.filter((entry) => entry.deviceId !== deviceId));
  say(`${name} was factory reset and removed.`);
  return true;
}
