import { useCallback, useMemo, useState } from 'react';
import { ALL_WIFI_REPLIES, useWifiReplyWatcher } from '../../stores/wifiReplies';
import * as actions from './wifiActions';
import type { WifiActionContext, WifiCredentials, WifiLimits, WifiMark } from './wifiActions';

type Marks = Record<WifiMark, string | null>;

/** The panel's marks, its handlers, and the reply watchers that run while it is mounted. */
export function useWifiSettingsState(limits?: Partial<WifiLimits>) {
  const [marks, setMarks] = useState<Marks>({ saving: null, scanning: null, gettingStatus: null });
  const clearStatusMark = useCallback(
    (deviceId: string) => setMarks((old) => (old.gettingStatus === deviceId ? { ...old, gettingStatus: null } : old)),
    [],
  );
  useWifiReplyWatcher(ALL_WIFI_REPLIES, clearStatusMark);

  const ctx = useMemo<WifiActionContext>(
    () => ({ mark: (kind, deviceId) => setMarks((old) => ({ ...old, [kind]: deviceId })), limits }),
    [limits],
  );
  const handlers = useMemo(
    () => ({
      handleGetWifiStatus: (deviceId: string) => actions.handleGetWifiStatus(ctx, deviceId),
      handleScanWifi: (deviceId: string) => actions.handleScanWifi(ctx, deviceId),
      handleSaveStationWifi: (deviceId: string, credentials: WifiCredentials) =>
        actions.handleSaveStationWifi(ctx, deviceId, credentials),
      handleSaveApWifi: (deviceId: string, credentials: WifiCredentials) => actions.handleSaveApWifi(ctx, deviceId, credentials),
      handleToggleWifiEnabled: (deviceId: string) => actions.handleToggleWifiEnabled(ctx, deviceId),
    }),
    [ctx],
  );
  return {
    savingWifiDeviceId: marks.saving,
    scanningWifiDeviceId: marks.scanning,
    gettingWifiStatusDeviceId: marks.gettingStatus,
    ...handlers,
  };
}
