import { beforeEach, describe, expect, it } from 'vitest';
import { initialAppFields, useAppStore } from './appStore';
import { beginMark, endMark, hasMark, resetDeviceMarks, useDeviceMarks } from './deviceMarks';
import { endWifiMark, initialWifiMarks, setWifiMark, useWifiMarks, wifiActionRunning, wifiMarked } from './wifiMarks';

beforeEach(() => {
  resetDeviceMarks();
  useAppStore.setState(initialAppFields());
  useWifiMarks.setState(initialWifiMarks());
});

const marked = (deviceId: string) => hasMark(useDeviceMarks.getState().marks, 'exclusive', deviceId);

describe('busy marks per device', () => {
  it.each([
    ['A ends first', ['A', 'B'], ['A'], { A: false, B: true }, 'B'],
    ['B ends first', ['A', 'B'], ['B'], { A: true, B: false }, 'A'],
    ['both end', ['A', 'B'], ['B', 'A'], { A: false, B: false }, null],
    ['two jobs on A, one ends', ['A', 'A'], ['A'], { A: true, B: false }, 'A'],
  ] as const)("one device's job never ends another's mark: %s", (_name, begun, ended, expected, slot) => {
    for (const id of begun) beginMark('exclusive', id);
    for (const id of ended) endMark('exclusive', id);
    expect({ A: marked('A'), B: marked('B') }).toEqual(expected);
    expect(useAppStore.getState().bleExclusiveDeviceId).toBe(slot);
  });

  it("an action on B neither replaces nor ends A's running WiFi join", () => {
    setWifiMark('saving', 'A');
    setWifiMark('saving', 'B');
    expect(wifiActionRunning('A')).toBe(true);
    endWifiMark('saving', 'B');
    expect(wifiMarked(useWifiMarks.getState(), 'saving', 'A')).toBe(true);
    expect(useWifiMarks.getState().saving).toBe('A');
    endWifiMark('saving', 'A');
    expect(wifiActionRunning('A')).toBe(false);
  });
});
