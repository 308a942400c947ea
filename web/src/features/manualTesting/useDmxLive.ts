// The DMX sub-tab's values and handlers. Every text is a job on the device's
// channel: a waiting dimmer or colour value is replaced only by a newer value
// of the same control; a strobe start, a strobe-off and an effects-off are
// never replaced, and the offs go over Bluetooth whatever the open route.

import { useRef, useState } from 'react';
import { create } from 'zustand';
import { channelOf, type JobContext } from '../../routes/channel';
import { isSuperseded } from '../../routes/replyWait';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import {
  DMX_EFFECTS_OFF,
  DMX_STROBE_OFF,
  dmxColor,
  dmxDim,
  dmxStrobe,
  isDmxOff,
  strobeHz,
  strobeSeconds,
  type DmxColor,
  type DmxRequest,
} from './dmx';
import { setStatus, storeSnapshot } from './useManualTestingState';
import { statusAt } from '../../stores/appStore';
import { failedText } from '../../routes/refusal';

export const DMX_BLE_ONLY = 'DMX / lighting control is only available over Bluetooth.';

type DmxControl = 'dmx:dim' | 'dmx:color' | 'dmx:strobe';

const controlOf = (text: string): DmxControl =>
  text.startsWith('DMX_DIM') ? 'dmx:dim' : text.startsWith('DMX_COLOR') ? 'dmx:color' : 'dmx:strobe';

/** Queues one DMX text on the device's channel; resolves true once the device took it. */
async function sendDmx(deviceId: string, { text, success }: DmxRequest): Promise<boolean> {
  const say = statusAt();
  const channel = channelOf(deviceId);
  const control = controlOf(text);
  const work = async (ctx: JobContext) => storeSnapshot(await ctx.bleSend(text));
  const value = control !== 'dmx:strobe';
  try {
    if (isDmxOff({ text, success })) await channel.off(text === DMX_EFFECTS_OFF.text ? 'dmx:effects' : 'dmx:strobe', { route: 'ble' });
    else await channel.run({ label: text, control, route: 'ble', kind: value ? 'read' : 'action', replaceable: value, on: !value }, work);
    say(success);
    return true;
  } catch (error) {
    if (isSuperseded(error)) return false;
    console.error('[dmx] send failed:', error);
    await refreshSnapshot();
    say(failedText('DMX', error));
    return false;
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

export function useDmxLive() {
  const { timelineDeviceId: deviceId, canControlTimelineDevice: canControl, isBleRoute } = useOpenDeviceControl();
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
    if (!deviceId || !canControl) return Promise.resolve(false);
    // A strobe or the effects started over Bluetooth are stopped over Bluetooth, whatever the route now.
    if (!isBleRoute && !isDmxOff(req)) {
      setStatus(DMX_BLE_ONLY);
      return Promise.resolve(false);
    }
    return sendDmx(deviceId, req);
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
      const target = deviceId;
      if (now.current.dmxStrobeActive) {
        // The mark stays until the device took the off: a refused or failed off leaves the strobe shown running.
        now.current.dmxStrobeActive = false;
        void request(DMX_STROBE_OFF).then((stopped) => {
          if (stopped) setStrobeActiveOf(target, false);
          else now.current.dmxStrobeActive = useDmxStrobeStore.getState().activeByDevice[target ?? ''] === true;
        });
        return;
      }
      if (!isBleRoute) {
        setStatus(DMX_BLE_ONLY);
        return;
      }
      setStrobeActive(true);
      now.current.dmxStrobeActive = true;
      void request(strobeWith({}));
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
      const target = deviceId;
      now.current.dmxStrobeActive = false;
      void request(DMX_EFFECTS_OFF).then((stopped) => {
        if (stopped) setStrobeActiveOf(target, false);
        else now.current.dmxStrobeActive = useDmxStrobeStore.getState().activeByDevice[target ?? ''] === true;
      });
    },
  };
}

export type DmxLive = ReturnType<typeof useDmxLive>;
