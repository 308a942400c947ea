// One wrapper per native command the front end uses. Argument keys and their
// order are the native side's contract; results pass through unchanged unless
// noted.

import { callCommand } from './native';
import { DEMO_LAN_DEVICE, demoSimulator, isDemoAddress } from './demoHook';
import type {
  AppCapabilities,
  BleCacheEntry,
  BleProtocolInfo,
  BleScanSnapshot,
  SentSnapshot,
  CloudAuthCallbackResult,
  DeviceAuthProbe,
  FirmwareLatest,
  LanCommandReply,
  LanDevice,
  LanKeyResponse,
  OpenedShowFile,
  PolledSnapshot,
  PickedMediaFile,
  RegisteredDevice,
  StartedUpload,
  StatusPeerArg,
  UploadStatus,
  V3AdoptResult,
} from './types';

export const initializeBle = () => callCommand<BleScanSnapshot>('initialize_ble');
export const getAppCapabilities = () => callCommand<AppCapabilities>('get_app_capabilities');
export const getBleProtocolInfo = () => callCommand<BleProtocolInfo>('get_ble_protocol_info');
export const getBleScanSnapshot = () => callCommand<BleScanSnapshot>('get_ble_scan_snapshot');
/** The 300 ms poll's form: names the revision held (0 for none), see PolledSnapshot. */
export const pollBleScanSnapshot = (sinceRevision: number) =>
  callCommand<PolledSnapshot>('get_ble_scan_snapshot', { sinceRevision });
export const startBleScan = () => callCommand<BleScanSnapshot>('start_ble_scan');
export const stopBleScan = () => callCommand<BleScanSnapshot>('stop_ble_scan');

export const connectBleDevice = (deviceId: string) =>
  callCommand<BleScanSnapshot>('connect_ble_device', { deviceId });
export const unmanageBleDevice = (deviceId: string) =>
  callCommand<BleScanSnapshot>('unmanage_ble_device', { deviceId });

/** Signal strength in dBm. */
export const readDeviceRssi = (peripheralId: string) => callCommand<number>('read_device_rssi', { peripheralId });

export const probeDeviceAuth = (peripheralId: string) =>
  callCommand<DeviceAuthProbe>('probe_device_auth', { peripheralId });
export const adoptV3 = (peripheralId: string, peerLabel: string) =>
  callCommand<V3AdoptResult>('adopt_v3', { peripheralId, peerLabel });
export const adoptionResetDevice = (peripheralId: string) =>
  callCommand<null>('adoption_reset_device', { peripheralId });

export const loadBleFileCache = (deviceId: string) =>
  callCommand<Record<string, BleCacheEntry>>('load_ble_file_cache', { deviceId });
export const saveBleCacheEntry = (deviceId: string, key: string, md5: string, content: string) =>
  callCommand<null>('save_ble_cache_entry', { deviceId, key, md5, content });

/** Writes a line to the native standard output; never fails. */
export async function debugLog(message: string): Promise<void> {
  try {
    await callCommand('debug_log', { message });
  } catch {
    // A diagnostic that cannot be written is not worth a failure.
  }
}

/** Pushes the given key, or with null lets the native side draw one; answers the key the device holds. */
export const bleProvisionLanKey = (deviceId: string, keyB64: string | null) =>
  callCommand<string>('ble_provision_lan_key', { deviceId, keyB64 });

export const bleOtaBeginUrl = (deviceId: string, firmware: Pick<FirmwareLatest, 'url' | 'variant' | 'sha256' | 'size'>) =>
  callCommand<SentSnapshot>('ble_ota_begin_url', {
    deviceId,
    url: firmware.url,
    variant: firmware.variant,
    sha256: firmware.sha256,
    size: firmware.size,
  });

export const cloudGetFirmwareLatest = (variant: string) =>
  callCommand<FirmwareLatest>('cloud_get_firmware_latest', { variant });
/** The native side checks the image against sha256 and size before it keeps the file. */
export const cloudDownloadFirmwareToDisk = (downloadUrl: string, defaultName: string, sha256: string, size: number) =>
  callCommand<string | null>('cloud_download_firmware_to_disk', { downloadUrl, defaultName, sha256, size });
export const cloudListDevices = (accessToken: string) =>
  callCommand<RegisteredDevice[]>('cloud_list_devices', { accessToken });

export async function cloudGetDeviceLanKey(deviceId: string, accessToken: string): Promise<string> {
  const response = await callCommand<LanKeyResponse>('cloud_get_device_lan_key', { deviceId, accessToken });
  return response.lan_key;
}

/** The listener answers only the redirect that carries `expectedState`; others get an error page. */
export const waitForCloudAuthCallback = (port: number, timeoutMs: number, expectedState: string) =>
  callCommand<CloudAuthCallbackResult>('wait_for_cloud_auth_callback', { port, timeoutMs, expectedState });

/** Discovery always ends with the demo controller's entry, also when the native browse failed. */
export async function lanDiscover(timeoutMs: number | null, expectSerial: string | null): Promise<LanDevice[]> {
  try {
    const found = await callCommand<LanDevice[]>('lan_discover', { timeoutMs, expectSerial });
    return [...found, DEMO_LAN_DEVICE];
  } catch (error) {
    console.warn('[lan-resolve] discovery failed:', error);
    return [DEMO_LAN_DEVICE];
  }
}

export async function lanSendCommand(
  ip: string,
  tcpPort: number | null,
  keyB64: string,
  command: string,
  args: Record<string, unknown> = {},
  options: { urgent?: boolean } = {},
): Promise<LanCommandReply> {
  if (isDemoAddress(ip)) return demoSimulator().sendCommand(command, args);
  // urgent: the lane's next turn, ahead of waiting commands (offs).
  return callCommand<LanCommandReply>('lan_send_command', { ip, tcpPort, keyB64, id: null, command, args, ...(options.urgent ? { urgent: true } : {}) });
}

/** udpPort is always the native default. */
export async function lanLiveOutput(ip: string, keyB64: string, output: string, state: boolean): Promise<null> {
  if (isDemoAddress(ip)) {
    demoSimulator().liveOutput(output, state);
    return null;
  }
  return callCommand<null>('lan_live_output', { ip, udpPort: null, keyB64, output, state });
}

export async function lanWriteFileStaged(
  ip: string,
  tcpPort: number | null,
  keyB64: string,
  file: string,
  content: string,
): Promise<unknown> {
  if (isDemoAddress(ip)) return demoSimulator().writeFileStaged(file, content);
  return callCommand<unknown>('lan_write_file_staged', { ip, tcpPort, keyB64, file, content });
}

/** The demo controller sends no reports, so it is never a peer. */
export const lanStatusListen = (peers: readonly StatusPeerArg[]) =>
  callCommand<null>('lan_status_listen', { peers: peers.filter((peer) => !isDemoAddress(peer.ip)) });

export const pickMediaFile = () => callCommand<PickedMediaFile | null>('pick_media_file', {});
export const mediaUploadStart = (path: string, deviceIp: string) =>
  callCommand<StartedUpload>('media_upload_start', { path, deviceIp });
export const mediaUploadStatus = () => callCommand<UploadStatus>('media_upload_status', {});
export const mediaUploadStop = () => callCommand<null>('media_upload_stop', {});

export const saveShowContainerToDisk = (defaultName: string, contents: string) =>
  callCommand<string | null>('save_show_container_to_disk', { defaultName, contents });
export const openShowFileFromDisk = () => callCommand<OpenedShowFile | null>('open_show_file_from_disk', {});
