// The LED strip sub-tab's state and handlers.

import { beginMark, endMark } from '../../stores/deviceMarks';
import { useEffect, useRef, useState } from 'react';
import { channelOf } from '../../routes/channel';
import { refreshSnapshot } from '../../app/refreshSnapshot';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useDeviceClient } from '../../routes/useDeviceClient';
import { statusAt, useAppStore } from '../../stores/appStore';
import { isSuperseded, ReplyTimeoutError } from '../../routes/replyWait';
import { sendAndAwaitReply } from '../../routes/channel';
import { clampInt, DEFAULT_LED_STATE, ledCeiling, ledCommandText, ledLastPixel, parseHexColor, readLedState, rgbText, type LedState } from './led';
import { setStatus, storeSnapshot } from './useManualTestingState';
import { failedText } from '../../routes/refusal';
import { useOffGone } from './useOffGone';

export const LED_BLE_ONLY = 'This LED control is only available over Bluetooth (color fill works over WiFi).';
/** How long "Loading…" waits for a GET_LED_STATE reply before giving up. */
export const LED_READ_LIMIT_MS = 5000;
const READ = 'GET_LED_STATE';

/** The texts that light the strip (a fill goes through the device client, marked there). */
const LIGHTS = new Set(['LED_SET_STATE', 'LED_SET_PATTERN', 'LED_SET_PIXEL']);

export function useLedStrip(limitMs = LED_READ_LIMIT_MS) {
  const { timelineDeviceId: deviceId, canControlTimelineDevice: canControl, isBleRoute } = useOpenDeviceControl();
  const client = useDeviceClient();
  const [ledState, setLedState] = useState<LedState | null>(null);
  const [ledLoading, setLedLoading] = useState(false);
  const [pixelIndex, setPixelIndex] = useState(0);
  const [pixelR, setPixelR] = useState(255);
  const [pixelG, setPixelG] = useState(255);
  const [pixelB, setPixelB] = useState(255);
  const [pixelCount, setPixelCount] = useState(0);
  const [ledFilling, setLedFilling] = useState(false);
  const [solidPickerColor, setSolidPickerColor] = useState('#ff0000');
  const fillingRef = useRef(false);
  // Each read is numbered: only the latest, on the device it was sent to, while
  // the panel is shown, may show its reply or end "Loading…".
  const readNumber = useRef(0);
  const shownDevice = useRef(deviceId);
  shownDevice.current = deviceId;
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const take = (payload: unknown) => {
    const read = readLedState(payload);
    if (!read) return;
    setLedState(read);
    if (read.count > 0) setPixelCount(read.count);
  };

  // Any GET_LED_STATE reply of the open device shows, whoever asked for it.
  const session = useAppStore((s) => (deviceId ? s.scanSnapshot.discoveredDevices.find((d) => d.deviceId === deviceId) : undefined));
  const replyCommand = session?.lastResponseCommand ?? null;
  const replyPayload = session?.lastResponsePayload ?? null;
  useEffect(() => {
    if (replyCommand === READ) take(replyPayload);
  }, [replyCommand, replyPayload]);

  /** Sends one LED text over Bluetooth; false when it was refused or failed. What lights the strip stands in the ledger until its off. */
  const sendLed = async (name: string, body?: Record<string, unknown>): Promise<boolean> => {
    if (!deviceId || !canControl) return false;
    if (!isBleRoute) {
      setStatus(LED_BLE_ONLY);
      return false;
    }
    const say = statusAt();
    try {
      if (name === 'LED_SET_STATE' && body?.state === 0) {
        // The strip's off: driven by the device's reconciler beside the queue, owed while the link is down.
        await channelOf(deviceId).off('led', { route: 'ble' });
        return true;
      }
      const lights = LIGHTS.has(name);
      storeSnapshot(await channelOf(deviceId).send(ledCommandText(name, body), lights ? { control: 'led', on: true } : {}));
      return true;
    } catch (error) {
      await failed(name, error, say);
      return false;
    }
  };

  const failed = async (name: string, error: unknown, say: (text: string) => void) => {
    console.error(`[led] ${name} failed:`, error);
    await refreshSnapshot();
    say(failedText(`${name}`, error));
  };

  // "Loading…" lasts until this read's own reply, a refusal or failure, or the
  // limit without a reply (an identical reply to an earlier read is not this one's).
  const handleGetLedState = async () => {
    if (!deviceId || !canControl) return;
    if (!isBleRoute) {
      setStatus(LED_BLE_ONLY);
      return;
    }
    const number = ++readNumber.current;
    const target = deviceId;
    const current = () => shown.current && readNumber.current === number && shownDevice.current === target;
    const say = statusAt();
    setLedLoading(true);
    try {
      const reply = await sendAndAwaitReply(target, ledCommandText(READ), { sendMs: limitMs, replyMs: limitMs }, { isCurrent: current });
      if (current()) take(reply.payload);
    } catch (error) {
      if (current() && !isSuperseded(error) && !(error instanceof ReplyTimeoutError)) await failed(READ, error, say);
    } finally {
      if (current()) setLedLoading(false);
    }
  };

  const update = (change: Partial<LedState>) => setLedState((old) => ({ ...(old ?? DEFAULT_LED_STATE), ...change }));

  const handleLedSetState = (state: number) => {
    if (state !== 0) {
      update({ state });
      void sendLed('LED_SET_STATE', { state });
      return;
    }
    // The strip reads as it was until its off has gone (an owed one reads Off once it went).
    void sendLed('LED_SET_STATE', { state }).then((gone) => {
      if (gone) update({ state: 0 });
    });
  };
  useOffGone(deviceId, 'led', () => update({ state: 0 }));

  const handleLedSetPattern = (pattern: number) => {
    update({ pattern, state: 1 });
    void sendLed('LED_SET_PATTERN', { pattern });
  };

  const speed = async (direction: 'faster' | 'slower') => {
    if (await sendLed('LED_SPEED', { direction })) await handleGetLedState();
  };

  const handleLedSetCount = async () => {
    const count = clampInt(pixelCount, 1, ledCeiling(ledState));
    const sent = await sendLed('LED_SET_COUNT', { count });
    setLedState((old) => (old ? { ...old, count } : old));
    if (sent) await handleGetLedState();
  };

  const handleLedSetPixel = async () => {
    const index = clampInt(pixelIndex, 0, ledLastPixel(ledState));
    await sendLed('LED_SET_PIXEL', { index, r: pixelR, g: pixelG, b: pixelB });
    // The device switches the strip to On when a pixel is set.
    update({ state: 1 });
  };

  const handleLedFillColor = async (r: number, g: number, b: number) => {
    if (!deviceId || !canControl || fillingRef.current) return;
    fillingRef.current = true;
    const say = statusAt();
    beginMark('exclusive', deviceId);
    setLedFilling(true);
    try {
      storeSnapshot((await client.setLed({ source: 'solid', color: [r, g, b] })).snapshot);
      update({ state: 1 });
      say(`Filled strip with ${rgbText([r, g, b])}.`);
    } catch (error) {
      console.error('[led] fill failed:', error);
      say(failedText('LED fill', error));
    } finally {
      endMark('exclusive', deviceId);
      fillingRef.current = false;
      setLedFilling(false);
      await refreshSnapshot();
    }
  };

  const handleLedFillPickerColor = () => {
    const rgb = parseHexColor(solidPickerColor);
    if (rgb) void handleLedFillColor(...rgb);
  };

  // One automatic read per showing, once the panel can be used.
  const enabled = Boolean(deviceId) && canControl;
  const readOnce = useRef(false);
  useEffect(() => {
    if (!enabled || readOnce.current) return;
    readOnce.current = true;
    void handleGetLedState();
    // The read is meant once per showing, not once per change of its handler.
  }, [enabled]);

  return {
    deviceId,
    enabled,
    ledState,
    ledLoading,
    pixelIndex,
    setPixelIndex,
    pixelR,
    setPixelR,
    pixelG,
    setPixelG,
    pixelB,
    setPixelB,
    pixelCount,
    setPixelCount,
    ledFilling,
    solidPickerColor,
    setSolidPickerColor,
    handleGetLedState,
    handleLedSetState,
    handleLedSetPattern,
    handleLedSpeedFaster: () => void speed('faster'),
    handleLedSpeedSlower: () => void speed('slower'),
    handleLedSetCount,
    handleLedSetPixel,
    handleLedFillColor,
    handleLedFillPickerColor,
  };
}

export type LedStrip = ReturnType<typeof useLedStrip>;
