// The DMX sub-tab's values and handlers. Every text is a job on the device's
// channel: a waiting dimmer or colour value is replaced only by a newer value
// of the same control; a strobe start, a strobe-off and an effects-off are
// never replaced, and the offs go over Bluetooth whatever the open route.

import { useRef, useState } from 'react';
import { channelOf, type JobContext } from '../../routes/channel';
import { entryOf, useOffLedger, type LedgerEntry } from '../../routes/offLedger';
import { endsByItself } from '../../routes/offs';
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

const STROBE = 'dmx:strobe';

const controlOf = (text: string): DmxControl =>
  text.startsWith('DMX_DIM') ? 'dmx:dim' : text.startsWith('DMX_COLOR') ? 'dmx:color' : 'dmx:strobe';

/** Queues one DMX text on the device's channel; resolves true once the device took it. */
async function sendDmx(deviceId: string, { text, success, runsMs }: DmxRequest): Promise<boolean> {
  const say = statusAt();
  const channel = channelOf(deviceId);
  const control = controlOf(text);
  const value = control !== 'dmx:strobe';
  // The entry this start made when it was handed over: only that one ends with its time.
  let made: LedgerEntry | undefined;
  const work = async (ctx: JobContext) => {
    if (!value) made = entryOf(deviceId, control);
    storeSnapshot(await ctx.bleSend(text));
  };
  try {
    if (isDmxOff({ text, success })) await channel.off(text === DMX_EFFECTS_OFF.text ? 'dmx:effects' : 'dmx:strobe', { route: 'ble' });
    else {
      await channel.run({ label: text, control, route: 'ble', kind: value ? 'read' : 'action', replaceable: value, on: !value }, work);
      if (runsMs !== undefined && made) endsByItself(deviceId, STROBE, made, runsMs);
    }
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
 * The strobe reads ON while the ledger holds it: from its start until its off
 * has gone (whatever screen was open meanwhile), and no longer once the
 * controller restarted (a restart clears the device's entries).
 */
const strobeEntryOf = (deviceId: string | null) => (deviceId ? entryOf(deviceId, STROBE) : undefined);

export function useDmxLive() {
  const { timelineDeviceId: deviceId, canControlTimelineDevice: canControl, isBleRoute } = useOpenDeviceControl();
  const [dmxDimmer, setDimmer] = useState(255);
  const [color, setColor] = useState<DmxColor>({ r: 255, g: 255, b: 255, w: 255 });
  const strobeState = useOffLedger((s) => (deviceId ? s.byDevice[deviceId]?.[STROBE]?.state : undefined));
  const dmxStrobeActive = strobeState !== undefined;
  const [dmxStrobeDuration, setStrobeDuration] = useState(5);
  const [dmxStrobeHz, setStrobeHz] = useState(33);
  const [dmxStrobeUseColor, setStrobeUseColor] = useState(false);
  // Handlers read the newest values, not those of the render that made them.
  const now = useRef({ color, dmxStrobeDuration, dmxStrobeHz, dmxStrobeUseColor });
  now.current = { color, dmxStrobeDuration, dmxStrobeHz, dmxStrobeUseColor };
  /** A change of rate, duration or colour restarts a strobe that runs, not one on its way off. */
  const strobeRuns = () => strobeEntryOf(deviceId)?.state === 'on';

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
    deviceId,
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
      // A strobe the ledger holds is stopped (again, if its off is owed); its mark goes once the off has gone.
      if (strobeEntryOf(deviceId)) {
        void request(DMX_STROBE_OFF);
        return;
      }
      if (!isBleRoute) {
        setStatus(DMX_BLE_ONLY);
        return;
      }
      void request(strobeWith({}));
    },
    handleDmxStrobeDurationChange(seconds: string | number) {
      const value = strobeSeconds(seconds);
      setStrobeDuration(value);
      if (strobeRuns()) request(strobeWith({ seconds: value }));
    },
    handleDmxStrobeHzChange(hz: string | number) {
      const value = strobeHz(hz);
      setStrobeHz(value);
      if (strobeRuns()) request(strobeWith({ hz: value }));
    },
    handleDmxStrobeUseColorToggle() {
      const value = !now.current.dmxStrobeUseColor;
      setStrobeUseColor(value);
      if (strobeRuns()) request(strobeWith({ useColor: value }));
    },
    handleDmxAllOff() {
      void request(DMX_EFFECTS_OFF);
    },
  };
}

export type DmxLive = ReturnType<typeof useDmxLive>;
