// The gain slider: positions −10…10 stand for a stored gain of 0…4, with unity
// (1) at the middle; below it the scale is linear to silence, above it to 4×.

export const GAIN_SLIDER_MIN = -10;
export const GAIN_SLIDER_MAX = 10;

export function sliderToGain(position: number): number {
  return position <= 0 ? (position + 10) / 10 : 1 + (3 * position) / 10;
}

export function gainToSlider(gain: number): number {
  return gain <= 1 ? (gain - 1) * 10 : ((gain - 1) * 10) / 3;
}

/** The position as shown beside the slider: whole, "+" before positive numbers; halves round upwards. */
export function sliderPositionText(position: number): string {
  // A tiny nudge keeps the halves that floating point puts just below .5 rounding upwards.
  const whole = Math.round(position + 1e-9);
  return whole > 0 ? `+${whole}` : String(whole === 0 ? 0 : whole);
}

export function gainHint(gain: number): string {
  if (gain <= 0) return '0.0 — silent';
  if (gain < 1) return `${gain.toFixed(2)} — below unity (attenuated)`;
  if (gain === 1) return '1.0 — unity, no change';
  const text = gain.toFixed(2);
  return `${text} — ${text}× boost (~${Math.round(20 * Math.log10(gain))} dB). Values above 1.0 can clip loud sources.`;
}
