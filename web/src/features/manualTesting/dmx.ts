// DMX live control: the command texts for the fixture at the panel's address,
// and a sender that keeps at most one text in flight and only the newest value waiting.

export const DMX_LIVE_ADDRESS = 1;
export const DMX_STROBE_MAX_SECONDS = 30;
export const DMX_STROBE_MIN_HZ = 1;
export const DMX_STROBE_MAX_HZ = 50;

export interface DmxColor {
  r: number;
  g: number;
  b: number;
  w: number;
}

export interface DmxStrobe {
  seconds: number;
  hz: number;
  useColor: boolean;
  color: DmxColor;
}

export interface DmxRequest {
  text: string;
  success: string;
  /** A timed strobe: the controller ends it by itself this long after it took it. */
  runsMs?: number;
}

const WHITE: DmxColor = { r: 255, g: 255, b: 255, w: 255 };

export const dmxDim = (level: number): DmxRequest => ({
  text: `DMX_DIM:${DMX_LIVE_ADDRESS}:${level}`,
  success: `DMX dimmer set to ${level}`,
});

export const dmxColor = ({ r, g, b, w }: DmxColor): DmxRequest => ({
  text: `DMX_COLOR:${DMX_LIVE_ADDRESS}:${r}:${g}:${b}:${w}`,
  success: `DMX color set to R${r} G${g} B${b} W${w}`,
});

export function dmxStrobe({ seconds, hz, useColor, color }: DmxStrobe): DmxRequest {
  const { r, g, b, w } = useColor ? color : WHITE;
  const time = seconds === 0 ? 'continuous' : `${seconds}s`;
  return {
    text: `DMX_STROBE:${DMX_LIVE_ADDRESS}:${seconds}:${hz}:${r}:${g}:${b}:${w}`,
    success: `DMX ${useColor ? 'color' : 'white'} strobe ${time} @ ${hz}Hz`,
    ...(seconds > 0 ? { runsMs: seconds * 1000 } : {}),
  };
}

export const DMX_STROBE_OFF: DmxRequest = { text: 'DMX_STROBE:OFF', success: 'DMX strobe stopped' };
export const DMX_EFFECTS_OFF: DmxRequest = { text: 'DMX_FX_OFF', success: 'DMX effects stopped' };

/** An off is never replaced by a later value: the strobe or the effects would run on. */
export const isDmxOff = (request: DmxRequest) => request.text === DMX_STROBE_OFF.text || request.text === DMX_EFFECTS_OFF.text;

/** A typed strobe field: empty gives the low end, anything else is clamped to the field's range. */
function clampField(text: string | number, low: number, high: number): number {
  const value = typeof text === 'number' ? text : text.trim() === '' ? 0 : Number(text);
  if (!Number.isFinite(value)) return low;
  return Math.min(high, Math.max(low, value));
}

export const strobeSeconds = (text: string | number) => clampField(text, 0, DMX_STROBE_MAX_SECONDS);
export const strobeHz = (text: string | number) => clampField(text, DMX_STROBE_MIN_HZ, DMX_STROBE_MAX_HZ);

/**
 * Runs one request at a time. A value made while one runs waits, replacing a
 * value already waiting, so a dragged slider sends its first value at once and
 * then only the latest each time the previous send has ended. A request that
 * `keeps` (an off) is never replaced: it waits in its turn, and values made
 * after it go after it.
 */
export class LatestOnlySender<T> {
  private running = false;
  private readonly waiting: Array<{ request: T; kept: boolean }> = [];

  constructor(
    private readonly run: (request: T) => Promise<void>,
    private readonly keeps: (request: T) => boolean = () => false,
  ) {}

  request(request: T): void {
    if (!this.running) {
      void this.start(request);
      return;
    }
    const kept = this.keeps(request);
    const last = this.waiting.at(-1);
    if (!kept && last && !last.kept) last.request = request;
    else this.waiting.push({ request, kept });
  }

  private async start(request: T): Promise<void> {
    this.running = true;
    try {
      await this.run(request);
    } catch {
      // The run reports its own failures; the next request still goes out.
    } finally {
      this.running = false;
      const next = this.waiting.shift();
      if (next) void this.start(next.request);
    }
  }
}
