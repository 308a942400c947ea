// The DMX sub-tab's values and handlers; every text goes through one sender
// with one send in flight and the newest request waiting.

import { useMemo, useRef, useState } from 'react';
import { create } from 'zustand';
import { sendBleCommand } from '../../bridge/ble';
import { errorText } from '../../bridge/errors';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import {
  DMX_EFFECTS_OFF,
  DMX_STROBE_OFF,
  dmxColor,
  dmxDim,
  dmxStrobe,
  isDmxOff,
  LatestOnlySender,
  strobeHz,
  strobeSeconds,
  type DmxColor,
  type DmxRequest,
} from './dmx';
import { setStatus, storeSnapshot } from './useManualTestingState';

export const DMX_BLE_ONLY = 'DMX / lighting control is only available over Bluetooth.';

type Addressed = DmxRequest & { deviceId: string };

async function sendDmx({ deviceId, text, success }: Addressed): Promise<void> {
  try {
    storeSnapshot(await sendBleCommand(deviceId, text));
    setStatus(success);
  } catch (error) {
    console.error('[dmx] send failed:', error);
    await refreshSnapshot();
    setStatus(`DMX failed: ${errorText(error)}`);
  }
}

/**
 * Whether the strobe runs, per device, for as long as the application runs
 * (never persisted): a strobe started before the panel closed still reads
 * "Strobe ON" when it reopens, and its next press stops it.
 */
export const useDmxStrobeStore = create<{ activeByDevice: Record<string, boolean> }>(() => ({ activeByDevice: {} }));

const setStrobeActiveOf = (deviceId: string | null, active: boolean) => {
  if (!deviceId) return;
  useDmxStrobeStore.setState((s) => ({ activeByDevice: { ...s.activeByDevice, [deviceId]: active } }));
};

export function useDmxLive(send: (request: Addressed) => Promise<void> = sendDmx) {
  const { timelineDeviceId: deviceId, canControlTimelineDevice: canControl, isBleRoute } = useOpenDeviceControl();
  const sender = useMemo(() => new LatestOnlySender<Addressed>(send, isDmxOff), [send]);
  const [dmxDimmer, setDimmer] = useState(255);
  const [color, setColor] = useState<DmxColor>({ r: 255, g: 255, b: 255, w: 255 });
  const dmxStrobeActive = useDmxStrobeStore((s) => (deviceId ? s.activeByDevice[deviceId] === true : false));
  const setStrobeActive = (active: boolean) => setStrobeActiveOf(deviceId, active);
  const [dmxStrobeDuration, setStrobeDuration] = useState(5);
  const [dmxStrobeHz, setStrobeHz] = useState(33);
  const [dmxStrobeUseColor, setStrobeUseColor] = useState(false);
  // Handlers read the newest values, not those of the render that made them.
  const now = useRef({ color, dmxStrobeActive, dmxStrobeDuration, dmxStrobeHz, dmxStrobeUseColor });
  now.current = { color, dmxStrobeActive, dmxStrobeDuration, dmxStrobeHz, dmxStrobeUseColor };

  const request = (req: DmxRequest) => {
    if (!deviceId || !canControl) return;
    if (!isBleRoute) {
      setStatus(DMX_BLE_ONLY);
      return;
    }
    sender.request({ ...req, deviceId });
  };

  const strobeWith = (change: Partial<{ seconds: number; hz: number; useColor: boolean }>) => {
    const v = now.current;
    return dmxStrobe({
      seconds: change.seconds ?? v.dmxStrobeDuration,
      hz: change.hz ?? v.dmxStrobeHz,
      useColor: change.useColor ?? v.dmxStrobeUseColor,
      color: v.color,
    });
  };

  return {
    enabled: Boolean(deviceId) && canControl,
    dmxDimmer,
    dmxRed: color.r,
    dmxGreen: color.g,
    dmxBlue: color.b,
    dmxWhite: color.w,
    dmxStrobeActive,
    dmxStrobeDuration,
    dmxStrobeHz,
    dmxStrobeUseColor,
    handleDmxDimmerChange(level: number) {
      setDimmer(level);
      request(dmxDim(level));
    },
    handleDmxColorChange(r: number, g: number, b: number, w: number) {
      const next = { r, g, b, w };
      setColor(next);
      now.current.color = next;
      request(dmxColor(next));
    },
    handleDmxStrobeToggle() {
      if (now.current.dmxStrobeActive) {
        setStrobeActive(false);
        now.current.dmxStrobeActive = false;
        request(DMX_STROBE_OFF);
        return;
      }
      setStrobeActive(true);
      now.current.dmxStrobeActive = true;
      request(strobeWith({}));
    },
    handleDmxStrobeDurationChange(seconds: string | number) {
      const value = strobeSeconds(seconds);
      setStrobeDuration(value);
      if (now.current.dmxStrobeActive) request(strobeWith({ seconds: value }));
    },
    handleDmxStrobeHzChange(hz: string | number) {
      const value = strobeHz(hz);
      setStrobeHz(value);
      if (now.current.dmxStrobeActive) request(strobeWith({ hz: value }));
    },
    handleDmxStrobeUseColorToggle() {
      const value = !now.current.dmxStrobeUseColor;
      setStrobeUseColor(value);
      if (now.current.dmxStrobeActive) request(strobeWith({ useColor: value }));
    },
    handleDmxAllOff() {
      setStrobeActive(false);
      now.current.dmxStrobeActive = false;
      request(DMX_EFFECTS_OFF);
    },
  };
}

export type DmxLive = ReturnType<typeof useDmxLive>;
