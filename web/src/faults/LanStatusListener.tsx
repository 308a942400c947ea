import { useEffect, useMemo } from 'react';
import { lanStatusListen } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import { listenEvent } from '../bridge/native';
import { useShellEvent } from '../bridge/useShellEvent';
import type { StatusPeerArg } from '../bridge/types';
import type { LanEndpoint } from '../routes/types';
import { useLanStore } from '../stores/lanStore';
import { reportsRefused } from '../routes/statusRefusals';
import { useFaultStore } from './faultStore';

export interface LanStatusEvent {
  deviceId: string;
  payload: string;
}

/** Every device with both a LAN address and a LAN key, in endpoint order. */
export function statusPeers(endpointByDevice: Record<string, LanEndpoint>, keyByDevice: Record<string, string>): StatusPeerArg[] {
  return Object.entries(endpointByDevice)
    .map(([deviceId, endpoint]) => ({ deviceId, ip: endpoint.ip, keyB64: keyByDevice[deviceId] ?? '' }))
    .filter((peer) => peer.ip !== '' && peer.keyB64 !== '');
}

/**
 * Keeps the native status listener told of the devices it should hear, and
 * takes the reports it hands on into the fault store. Mounted once by the frame.
 */
export function LanStatusListener() {
  const endpointByDevice = useLanStore((s) => s.endpointByDevice);
  const keyByDevice = useLanStore((s) => s.keyByDevice);
  const peers = useMemo(() => statusPeers(endpointByDevice, keyByDevice), [endpointByDevice, keyByDevice]);
  // The endpoints are replaced at every discovery; only a change of the peers themselves calls the listener.
  const peerKey = JSON.stringify(peers);

  useEffect(() => {
    const list: StatusPeerArg[] = JSON.parse(peerKey);
    if (list.length === 0) return;
    lanStatusListen(list).catch((error: unknown) => console.warn(`[lan-status] listener unavailable: ${errorText(error)}`));
  }, [peerKey]);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listenEvent<LanStatusEvent>('lan-status', (event) => {
      if (event && typeof event.deviceId === 'string') useFaultStore.getState().ingest(event.deviceId, event.payload);
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (error: unknown) => console.warn(`[lan-status] could not subscribe: ${errorText(error)}`),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  useShellEvent<{ deviceId?: unknown } | null>(
    'lan-status-refused',
    (event) => {
      if (event && typeof event.deviceId === 'string') reportsRefused(event.deviceId);
    },
    '[lan-status]',
  );

  return null;
}
