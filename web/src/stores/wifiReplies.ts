// Takes the WiFi replies that sessions hold into the per-device WiFi maps.
// The WiFi tab watches all three kinds while it is shown; the About tab only
// the status. An entry is replaced only when it differs, so the 300 ms poll,
// which keeps bringing the same last reply, causes no redraws.

import { useEffect } from 'react';
import type { BleScanSnapshot } from '../bridge/types';
import { parseNetworkList, readWifiStatus, replyObject } from '../model/wifi';
import { useAppStore } from './appStore';
import { useDeviceDataStore } from './deviceDataStore';
import { sameJson } from './sameJson';

export interface WifiReplyKinds {
  config: boolean;
  scan: boolean;
  status: boolean;
}

export const ALL_WIFI_REPLIES: WifiReplyKinds = { config: true, scan: true, status: true };
export const WIFI_STATUS_REPLIES: WifiReplyKinds = { config: false, scan: false, status: true };

function replace<T>(map: Record<string, T>, deviceId: string, value: T): Record<string, T> {
  return sameJson(map[deviceId], value) ? map : { ...map, [deviceId]: value };
}

/** Files the replies of the snapshot's sessions; answers the devices that held a status reply. */
export function ingestWifiReplies(snapshot: BleScanSnapshot, kinds: WifiReplyKinds): string[] {
  const data = useDeviceDataStore.getState();
  const statusReplies: string[] = [];
  for (const session of snapshot.discoveredDevices) {
    const id = session.deviceId;
    const payload = session.lastResponsePayload ?? null;
    switch (session.lastResponseCommand) {
      case 'GET_WIFI': {
        const config = kinds.config ? replyObject(payload) : undefined;
        // Compared as text: a reply that only reorders members is a new config, whose order SET_WIFI keeps.
        if (config) data.setWifiByDevice((old) => (JSON.stringify(old[id]) === JSON.stringify(config) ? old : { ...old, [id]: config }));
        break;
      }
      case 'SCAN_WIFI': {
        const list = kinds.scan && payload ? parseNetworkList(payload) : undefined;
        if (list) data.setWifiScanResultsByDevice((old) => replace(old, id, list));
        break;
      }
      case 'GET_WIFI_STATUS': {
        if (!kinds.status) break;
        statusReplies.push(id);
        const reply = replyObject(payload);
        if (reply) data.setWifiStatusByDevice((old) => replace(old, id, readWifiStatus(reply)));
        break;
      }
      default:
        break;
    }
  }
  return statusReplies;
}

/** Runs the watcher on the current snapshot and every new one while mounted. */
export function useWifiReplyWatcher(kinds: WifiReplyKinds): void {
  const { config, scan, status } = kinds;
  useEffect(() => {
    const watch = (snapshot: BleScanSnapshot) => ingestWifiReplies(snapshot, { config, scan, status });
    watch(useAppStore.getState().scanSnapshot);
    return useAppStore.subscribe((state, previous) => {
      if (state.scanSnapshot !== previous.scanSnapshot) watch(state.scanSnapshot);
    });
  }, [config, scan, status]);
}
