// The LED strip as the controller reports it, and the command texts that drive it.

import { readReplyObject } from '../../bridge/ble';

export const LED_DEFAULT_MAX_PIXELS = 300;
/** The pixel field's upper end before the device has said how long the strip is. */
export const LED_UNKNOWN_LAST_PIXEL = 143;

export const LED_PATTERNS = [
  'Red Chase',
  'Rainbow Cycle',
  'Color Wipe',
  'Theater Chase',
  'Fire',
  'Twinkle',
  'Breathing',
  'Scanner',
  'Comet',
  'Wave',
] as const;

export interface LedSwatch {
  name: string;
  rgb: readonly [number, number, number];
}

export const LED_SWATCHES: readonly LedSwatch[] = [
  { name: 'Red', rgb: [255, 0, 0] },
  { name: 'Orange', rgb: [255, 110, 0] },
  { name: 'Amber', rgb: [255, 176, 0] },
  { name: 'Yellow', rgb: [255, 235, 0] },
  { name: 'Lime', rgb: [150, 255, 0] },
  { name: 'Green', rgb: [0, 220, 0] },
  { name: 'Spring', rgb: [0, 255, 130] },
  { name: 'Cyan', rgb: [0, 230, 230] },
  { name: 'Sky', rgb: [0, 140, 255] },
  { name: 'Blue', rgb: [0, 40, 255] },
  { name: 'Violet', rgb: [130, 0, 255] },
  { name: 'Magenta', rgb: [255, 0, 255] },
  { name: 'Pink', rgb: [255, 70, 150] },
  { name: 'Teal', rgb: [0, 128, 128] },
  { name: 'Warm White', rgb: [255, 175, 105] },
  { name: 'White', rgb: [255, 255, 255] },
];

export type LedSource = 'solid' | 'builtin' | 'custom';

export interface LedState {
  /** 0 off, 1 on (static), 2 random; any other number shows as random. */
  state: number;
  pattern: number;
  speed: number;
  count: number;
  max: number;
  source: LedSource | null;
  solidColor: [number, number, number] | null;
}

export const DEFAULT_LED_STATE: LedState = {
  state: 0,
  pattern: 0,
  speed: 1,
  count: 0,
  max: LED_DEFAULT_MAX_PIXELS,
  source: null,
  solidColor: null,
};

const numberOr = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const SOURCES: readonly string[] = ['solid', 'builtin', 'custom'];

/** A GET_LED_STATE reply; undefined when it is no JSON object. */
export function readLedState(reply: unknown): LedState | undefined {
  const o = readReplyObject(reply);
  if (!o) return undefined;
  const max = numberOr(o.max, LED_DEFAULT_MAX_PIXELS);
  const source = typeof o.source === 'string' && SOURCES.includes(o.source) ? (o.source as LedSource) : null;
  const color = o.color;
  const solidColor =
    source === 'solid' && Array.isArray(color) && color.length >= 3
      ? ([Number(color[0]), Number(color[1]), Number(color[2])] as [number, number, number])
      : null;
  return {
    state: numberOr(o.state, 0),
    pattern: numberOr(o.pattern, 0),
    speed: numberOr(o.speed, 1),
    count: numberOr(o.count, 0),
    max: max > 0 ? max : LED_DEFAULT_MAX_PIXELS,
    source,
    solidColor,
  };
}

export function ledStateText(state: LedState | null, loading: boolean): string {
  if (loading) return 'Loading…';
  if (!state) return '—';
  if (state.state === 0) return 'Off';
  if (state.state === 1) return 'On';
  return 'Random';
}

/** The longest strip the count field allows. */
export const ledCeiling = (state: LedState | null) => (state && state.max > 0 ? state.max : LED_DEFAULT_MAX_PIXELS);

/** The last pixel the pixel field allows. */
export const ledLastPixel = (state: LedState | null) => (state && state.count > 0 ? state.count - 1 : LED_UNKNOWN_LAST_PIXEL);

export const clampInt = (value: number, low: number, high: number) => Math.min(high, Math.max(low, Math.round(value)));

/** A typed number field: not a number gives `fallback`, anything else is clamped. */
export function fieldNumber(text: string, low: number, high: number, fallback: number): number {
  const value = text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(value) ? clampInt(value, low, high) : fallback;
}

/** "NAME" alone, or "NAME:" and the compact JSON of the body. */
export const ledCommandText = (name: string, body?: Record<string, unknown>) => (body ? `${name}:${JSON.stringify(body)}` : name);

/** "#rrggbb" as three numbers; undefined for any other text. */
export function parseHexColor(text: string): [number, number, number] | undefined {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text.trim());
  if (!match) return undefined;
  return [parseInt(match[1]!, 16), parseInt(match[2]!, 16), parseInt(match[3]!, 16)];
}

export const rgbText = ([r, g, b]: readonly number[]) => `rgb(${r},${g},${b})`;
