import { useCallback, useState } from 'react';
import type { FirmwareLatest } from '../../bridge/types';
import { useShellEvent } from '../../bridge/useShellEvent';
import { isRecord } from '../../model/json';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useDeviceClient } from '../../routes/useDeviceClient';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { handleGetTime, handleSetTime } from './aboutActions';
import { checkForUpdate, flashFirmwareUrl, setOtaProgress, startOtaUpdate } from './firmwareActions';

interface OtaProgressEvent {
  deviceId: string;
  payload: string;
}

/**
 * The firmware and clock side of the About tab. The check result and the URL
 * input belong to the mounted tab, not to a device: leaving the tab drops them.
 */
export function useAboutFirmware() {
  const { timelineDeviceId: deviceId, canControlTimelineDevice, timelineDeviceActiveCommand } = useOpenDeviceControl();
  const client = useDeviceClient();
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined));
  const deviceTimezone = useDeviceDataStore((s) => s.deviceTimezone);
  const setDeviceTimezone = useDeviceDataStore((s) => s.setDeviceTimezone);
  const [otaUrlInput, setOtaUrlInput] = useState('');
  const [firmwareLatest, setFirmwareLatest] = useState<FirmwareLatest | null>(null);
  const [checkBusy, setCheckBusy] = useState(false);
  const [checkError, setCheckError] = useState<string | null>(null);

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

  const handleCheckForUpdate = useCallback(
    (id: string, variant: string) =>
      checkForUpdate(id, variant, { setBusy: setCheckBusy, setError: setCheckError, setResult: setFirmwareLatest }),
    [],
  );
  const handleOtaBeginUrl = (id: string) =>
    firmwareLatest ? startOtaUpdate(id, firmwareLatest, { otaBeginUrl: client.otaBeginUrl, otaStatus: client.otaStatus }) : Promise.resolve();
  const handleOtaBegin = (id: string, url: string) => flashFirmwareUrl(id, url);

  return {
    canControlTimelineDevice,
    timelineDeviceActiveCommand,
    activeControllerPayload: isRecord(controller) ? controller : undefined,
    deviceTimezone,
    setDeviceTimezone,
    otaUrlInput,
    setOtaUrlInput,
    firmwareLatest,
    checkBusy,
    checkError,
    handleCheckForUpdate,
    handleOtaBeginUrl,
    handleOtaBegin,
    handleGetTime: (id: string) => handleGetTime(id),
    handleSetTime: (id: string, unixSeconds: number) => handleSetTime(id, unixSeconds),
  };
}

export type AboutFirmware = ReturnType<typeof useAboutFirmware>;
