export type SignalKind = 'ble' | 'wifi';
export type SignalLevel = 1 | 2 | 3 | 4;

// Lower bounds in dBm of levels 4, 3 and 2; anything below is level 1.
const THRESHOLDS: Record<SignalKind, readonly [number, number, number]> = {
  ble: [-55, -67, -78],
  wifi: [-50, -60, -70],
};

const WORDS: Record<SignalLevel, string> = { 4: 'Excellent', 3: 'Good', 2: 'Fair', 1: 'Weak' };
const BAR_HEIGHTS = [5, 8, 11, 14];

export function signalLevel(rssi: number, kind: SignalKind = 'ble'): SignalLevel {
  const [four, three, two] = THRESHOLDS[kind];
  if (rssi >= four) return 4;
  if (rssi >= three) return 3;
  if (rssi >= two) return 2;
  return 1;
}

export const signalWord = (level: SignalLevel) => WORDS[level];

export interface SignalBarsProps {
  rssi: number;
  kind?: SignalKind;
  transport?: string;
  compact?: boolean;
}

export function SignalBars({ rssi, kind = 'ble', transport, compact = false }: SignalBarsProps) {
  const level = signalLevel(rssi, kind);
  const title = `Signal: ${signalWord(level)} (${rssi} dBm)${transport ? ` via ${transport}` : ''}`;
  return (
    <span className={`dm-signal lvl-${level}`} title={title}>
      {transport ? <span className="dm-signal-transport">{transport}</span> : null}
      <span className="dm-signal-bars" aria-hidden="true">
        {BAR_HEIGHTS.map((height, index) => (
          <span key={height} className={index < level ? 'dm-signal-bar lit' : 'dm-signal-bar'} style={{ height }} />
        ))}
      </span>
      {compact ? null : <span className="dm-signal-text">{rssi} dBm</span>}
    </span>
  );
}
