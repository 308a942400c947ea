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
import { factoryResetDevice, renameDevice } from '../devices/deviceActions';
import { clearCachedDeviceInfo, handleGetTime, handleSetTime, refreshStorage } from './aboutActions';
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

const asObject = (value: unknown) => (isRecord(value) ? value : undefined);

/** What the tab shows of the open device, and its two refreshes. */
export function useAboutDeviceInfo() {
  const control = useOpenDeviceControl();
  const { timelineDeviceId: deviceId, timelineDeviceActiveCommand } = control;
  const { setAmbientStorageRefreshDeviceId } = useAmbientBrowser();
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
    onClearCachedDeviceInfo: () => deviceId && clearCachedDeviceInfo(deviceId, requestLanReload),
    onRefreshStorage: () =>
      refreshStorage(deviceId, timelineDeviceActiveCommand, { set: (update) => setAmbientStorageRefreshDeviceId(update) }),
  };
}

export function AboutPanel() {
  const info = useAboutDeviceInfo();
  const { timelineDeviceId: deviceId, timelineTargetDevice: session, canControlTimelineDevice, timelineDeviceActiveCommand } = info;
  const wifi = useDeviceDataStore((s) => (deviceId ? s.wifiStatusByDevice[deviceId] : undefined));
  const reading = useDeviceDataStore((s) => (deviceId ? readClockReading(s.rtcByDevice[deviceId]) : undefined));
  const deviceTimezone = useDeviceDataStore((s) => s.deviceTimezone);
  const setDeviceTimezone = useDeviceDataStore((s) => s.setDeviceTimezone);
  const route = info.route;
  const lanAddress = useLanStore((s) => (deviceId && route && isLanRoute(route) ? s.endpointByDevice[deviceId]?.ip : undefined));
  const routeSignal = useRouteStore((s) => (deviceId && route && isLanRoute(route) ? s.statusByDevice[deviceId]?.signal : undefined));
  useWifiReplyWatcher(WIFI_STATUS_REPLIES);

  const idle = canControlTimelineDevice && !timelineDeviceActiveCommand;
  const system = info.activeSystemInfo;
  const controller = info.activeControllerPayload;
  const name = session?.name || deviceId || 'this device';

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
          canRefresh={idle}
          isBleRoute={info.isBleRoute}
          onRefresh={() => void info.onRefreshStorage()}
        />
        <NetworkInformation facts={networkFacts(wifi, system, lanAddress, routeSignal)} />
        {info.activeBuildInfo ? <Firmware build={info.activeBuildInfo} /> : null}
        {hasRtc(controller) ? (
          <RealTimeClock
            reading={reading}
            zone={deviceTimezone}
            onZone={setDeviceTimezone}
            enabled={idle}
            onRead={() => void handleGetTime(deviceId)}
            onSync={() => void handleSetTime(deviceId, Date.now() / 1000)}
          />
        ) : null}
        <section className="tp-section" aria-labelledby="about-update">
          <h3 id="about-update">Firmware Update</h3>
          <p className="muted">Firmware Update is not available in this build.</p>
        </section>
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
