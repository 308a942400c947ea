import { useMemo } from 'react';
import { endWifiMark, setWifiMark, useWifiMarks, wifiMarked } from '../../stores/wifiMarks';
import { ALL_WIFI_REPLIES, useWifiReplyWatcher } from '../../stores/wifiReplies';
import * as actions from './wifiActions';
import type { WifiActionContext, WifiCredentials, WifiLimits } from './wifiActions';

/** The panel's marks, its handlers, and the reply watchers that run while it is mounted. */
export function useWifiSettingsState(limits?: Partial<WifiLimits>) {
  const marks = useWifiMarks();
  // The status read's mark is ended by that read alone: a status reply the
  // session still holds from an earlier read says nothing about this one.
  useWifiReplyWatcher(ALL_WIFI_REPLIES);

  const ctx = useMemo<WifiActionContext>(() => ({ mark: setWifiMark, unmark: endWifiMark, limits }), [limits]);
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
    /** Whether the device holds the mark, whichever device marked last. */
    marked: (kind: 'saving' | 'scanning' | 'gettingStatus', deviceId: string | null) => wifiMarked(marks, kind, deviceId),
    ...handlers,
  };
}
