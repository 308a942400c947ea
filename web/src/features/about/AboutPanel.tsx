import { useMemo } from 'react';
import { readBuildInfo, readClockReading } from '../../model/buildInfo';
import { isRecord } from '../../model/json';
import { isLanRoute } from '../../routes/connectionRoutes';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useAmbientBrowser } from '../../stores/AmbientBrowserProvider';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useLanStore } from '../../stores/lanStore';
import { requestLanReload } from '../../stores/lanReload';
import { useRouteStore } from '../../stores/routeStore';
import { useWifiReplyWatcher, WIFI_STATUS_REPLIES } from '../../stores/wifiReplies';
import '../../components/panel.css';
import { StatusLine } from '../../components/StatusLine';
import { factoryResetDevice, renameDevice } from '../../app/deviceActions';
import { clearCachedDeviceInfo, refreshStorage } from './aboutActions';
import { hasRtc, networkFacts } from './aboutModel';
import {
  DangerZone,
  DeviceInformation,
  Firmware,
  Hardware,
  NetworkInformation,
  RealTimeClock,
  StorageInformation,
} from './aboutSections';
import { FirmwareUpdateSection } from './FirmwareUpdateSection';
import { useAboutFirmware } from './useAboutFirmware';

const asObject = (value: unknown) => (isRecord(value) ? value : undefined);

/** What the tab shows of the open device, and its two refreshes. */
export function useAboutDeviceInfo() {
  const control = useOpenDeviceControl();
  const { timelineDeviceId: deviceId, timelineDeviceActiveCommand } = control;
  const { ambientStorageRefreshDeviceId, setAmbientStorageRefreshDeviceId } = useAmbientBrowser();
  const system = useDeviceDataStore((s) => (deviceId ? s.systemByDevice[deviceId] : undefined));
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined));
  const build = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined));
  const storage = useDeviceDataStore((s) => (deviceId ? s.ambientStorageInfoByDevice[deviceId] : undefined));
  return {
    ...control,
    activeSystemInfo: asObject(system),
    activeControllerPayload: asObject(controller),
    activeBuildInfo: useMemo(() => readBuildInfo(build), [build]),
    ambientStorageInfo: storage,
    storageReading: deviceId !== null && ambientStorageRefreshDeviceId === deviceId,
    onClearCachedDeviceInfo: () => deviceId && clearCachedDeviceInfo(deviceId, requestLanReload),
    onRefreshStorage: () =>
      refreshStorage(deviceId, timelineDeviceActiveCommand, { set: (update) => setAmbientStorageRefreshDeviceId(update) }),
  };
}

export function AboutPanel() {
  const info = useAboutDeviceInfo();
  const { timelineDeviceId: deviceId, timelineTargetDevice: session, canControlTimelineDevice, timelineDeviceActiveCommand } = info;
  const wifi = useDeviceDataStore((s) => (deviceId ? s.wifiStatusByDevice[deviceId] : undefined));
  // Read outside the selector: a fresh object from the selector would count as a change on every read.
  const storedClock = useDeviceDataStore((s) => (deviceId ? s.rtcByDevice[deviceId] : undefined));
  const reading = useMemo(() => readClockReading(storedClock), [storedClock]);
  const progress = useDeviceDataStore((s) => (deviceId ? s.otaProgressByDevice[deviceId] : undefined));
  const firmware = useAboutFirmware();
  const route = info.route;
  const lanAddress = useLanStore((s) => (deviceId && route && isLanRoute(route) ? s.endpointByDevice[deviceId]?.ip : undefined));
  const routeSignal = useRouteStore((s) => (deviceId && route && isLanRoute(route) ? s.statusByDevice[deviceId]?.signal : undefined));
  useWifiReplyWatcher(WIFI_STATUS_REPLIES);

  const idle = canControlTimelineDevice && !timelineDeviceActiveCommand;
  const system = info.activeSystemInfo;
  const controller = info.activeControllerPayload;
  const name = session?.name || deviceId || 'this device';
  const network = networkFacts(wifi, system, lanAddress, routeSignal);

  let body;
  if (!deviceId || !canControlTimelineDevice) {
    body = <p className="muted">Connect to a device to view device information.</p>;
  } else if (!system && !controller) {
    body = <p className="muted">Loading device information…</p>;
  } else {
    body = (
      <>
        <DeviceInformation
          deviceId={deviceId}
          session={session}
          canControl={canControlTimelineDevice}
          activeCommand={timelineDeviceActiveCommand}
          system={system}
          controller={controller}
          build={info.activeBuildInfo}
          onRename={(newName) => renameDevice(deviceId, newName)}
        />
        <Hardware controller={controller} />
        <StorageInformation
          storage={info.ambientStorageInfo}
          reading={info.storageReading}
          canRefresh={idle}
          isBleRoute={info.isBleRoute}
          onRefresh={() => void info.onRefreshStorage()}
        />
        <NetworkInformation facts={network} />
        {info.activeBuildInfo ? <Firmware build={info.activeBuildInfo} /> : null}
        {hasRtc(controller) ? (
          <RealTimeClock
            reading={reading}
            zone={firmware.deviceTimezone}
            onZone={firmware.setDeviceTimezone}
            enabled={idle}
            onRead={() => void firmware.handleGetTime(deviceId)}
            onSync={() => void firmware.handleSetTime(deviceId, Date.now() / 1000)}
          />
        ) : null}
        <FirmwareUpdateSection
          deviceId={deviceId}
          build={info.activeBuildInfo}
          firmware={firmware}
          isBleRoute={info.isBleRoute}
          onNetwork={wifi?.connected === true || Boolean(wifi?.ip) || Boolean(lanAddress)}
          progress={progress}
        />
        {session ? (
          <DangerZone
            name={name}
            enabled={idle}
            onReset={async () => {
              await factoryResetDevice(deviceId, name);
            }}
          />
        ) : null}
      </>
    );
  }

  return (
    <section className="tp-panel" aria-labelledby="about-title">
      <header className="tp-header">
        <h2 id="about-title">About</h2>
        <button type="button" disabled={!idle} onClick={info.onClearCachedDeviceInfo}>
          Refresh
        </button>
      </header>
      <StatusLine />
      {body}
    </section>
  );
}
