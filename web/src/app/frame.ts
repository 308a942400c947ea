export type View = 'devices' | 'timeline' | 'documentation';

// The frame's periods and limits. Injectable so a test can name them, though
// fake timers let tests run the real values.
export interface FrameLimits {
  pollMs: number;
  /** How long a snapshot poll's answer is waited for before the next poll goes out. */
  pollAnswerLimitMs: number;
  reconnectMs: number;
  scanWaitMs: number;
  connectLimitMs: number;
  firstScanDelayMs: number;
  rssiMs: number;
  sweepMs: number;
}

export const FRAME_LIMITS: FrameLimits = {
  pollMs: 300,
  pollAnswerLimitMs: 2000,
  reconnectMs: 8000,
  scanWaitMs: 4000,
  connectLimitMs: 12000,
  firstScanDelayMs: 500,
  rssiMs: 4000,
  sweepMs: 60000,
};
