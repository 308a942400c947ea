import { useCallback, useEffect, useRef, useState } from 'react';
import type { FirmwareLatest } from '../../bridge/types';
import { useShellEvent } from '../../bridge/useShellEvent';
import { firmwareVariant, readBuildInfo } from '../../model/buildInfo';
import { isRecord } from '../../model/json';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useFirmwareUpdateStore } from '../../stores/firmwareUpdateStore';
import { handleGetTime, handleSetTime } from './aboutActions';
import { boundLanOta, checkForUpdate, flashFirmwareUrl, setOtaProgress, startOtaUpdate } from './firmwareActions';

interface OtaProgressEvent {
  deviceId: string;
  payload: string;
}

/** A check result and what it was asked for. */
interface CheckResult {
  deviceId: string;
  variant: string;
  latest: FirmwareLatest;
}

/**
 * The firmware and clock side of the About tab. The check result and the URL
 * input belong to the mounted tab: leaving the tab drops them. A check result
 * answers for one device and variant only, so another device never sees it
 * offered, and a check still running when the device changes is dropped.
 */
export function useAboutFirmware() {
  const { timelineDeviceId: deviceId, canControlTimelineDevice, timelineDeviceActiveCommand } = useOpenDeviceControl();
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined));
  const deviceTimezone = useDeviceDataStore((s) => s.deviceTimezone);
  const setDeviceTimezone = useDeviceDataStore((s) => s.setDeviceTimezone);
  const [otaUrlInput, setOtaUrlInput] = useState('');
  const variant = useDeviceDataStore((s) => firmwareVariant(readBuildInfo(deviceId ? s.buildInfoByDevice[deviceId] : undefined)));
  const updateRunning = useFirmwareUpdateStore((s) => (deviceId ? deviceId in s.updateByDevice : false));
  const [check, setCheck] = useState<CheckResult | null>(null);
  const [checkBusy, setCheckBusy] = useState(false);
  const [checkError, setCheckError] = useState<string | null>(null);
  const generation = useRef(0);
  useEffect(() => {
    generation.current += 1;
    setCheck(null);
    setCheckError(null);
    setCheckBusy(false);
  }, [deviceId]);
  const firmwareLatest = check && check.deviceId === deviceId && check.variant === variant ? check.latest : null;

  // Progress of any device's Bluetooth update, not only the open one's.
  useShellEvent<OtaProgressEvent>(
    'ota-progress',
    (event) => {
      if (isRecord(event) && typeof event.deviceId === 'string' && typeof event.payload === 'string') {
        setOtaProgress(event.deviceId, event.payload);
      }
    },
    '[ota]',
  );

  const handleCheckForUpdate = useCallback((id: string, checkedVariant: string) => {
    const mine = generation.current;
    const current = <T,>(set: (value: T) => void) => (value: T) => {
      if (generation.current === mine) set(value);
    };
    return checkForUpdate(id, checkedVariant, {
      setBusy: current(setCheckBusy),
      setError: current(setCheckError),
      setResult: current((latest: FirmwareLatest | null) => setCheck(latest ? { deviceId: id, variant: checkedVariant, latest } : null)),
    });
  }, []);
  const handleOtaBeginUrl = (id: string) =>
    firmwareLatest ? startOtaUpdate(id, firmwareLatest, boundLanOta(id)) : Promise.resolve();
  // Said beside Flash URL, for the device it was pressed for; a new press or another device clears it.
  const [flashFailure, setFlashFailure] = useState<{ deviceId: string; text: string } | null>(null);
  const handleOtaBegin = async (id: string, url: string) => {
    setFlashFailure(null);
    const failure = await flashFirmwareUrl(id, url);
    if (failure) setFlashFailure({ deviceId: id, text: failure });
  };

  return {
    canControlTimelineDevice,
    timelineDeviceActiveCommand,
    activeControllerPayload: isRecord(controller) ? controller : undefined,
    deviceTimezone,
    setDeviceTimezone,
    otaUrlInput,
    setOtaUrlInput,
    firmwareLatest,
    /** An update runs on the open device: its LAN follow, or a Bluetooth one until the controller reports its end. */
    updateRunning,
    checkBusy,
    checkError,
    handleCheckForUpdate,
    handleOtaBeginUrl,
    handleOtaBegin,
    flashFailure,
    handleGetTime: (id: string) => handleGetTime(id),
    handleSetTime: (id: string, unixSeconds: number) => handleSetTime(id, unixSeconds),
  };
}

export type AboutFirmware = ReturnType<typeof useAboutFirmware>;
