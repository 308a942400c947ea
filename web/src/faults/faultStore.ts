// The newest status report of each device and what the user last dismissed.

import { createFieldStore } from '../stores/fieldStore';
import { useManualOutputStore } from '../stores/manualOutputStore';
import { readStatusReport, type StatusReport } from './report';

export interface FaultAck {
  boot: string;
  /** Total trips of the report when it was dismissed. */
  total: number;
}

export interface FaultFields {
  reportByDevice: Record<string, StatusReport>;
  ackByDevice: Record<string, FaultAck>;
}

export const totalTrips = (report: StatusReport): number => report.faults.reduce((sum, fault) => sum + fault.count, 0);

/**
 * Whether `next` takes the place of `held`. Reports of one boot are ordered by
 * uptime: a read reply that was slow to come back can be older than a status
 * report that arrived meanwhile, and must not bring back faults that cleared.
 * A report without an uptime cannot be placed and counts as the newest; so do
 * reports without a boot, since after a reboot their uptime starts again.
 */
export function supersedes(next: StatusReport, held: StatusReport | undefined): boolean {
  if (!held || next.boot === '' || held.boot === '') return true;
  return next.boot !== held.boot || next.up === 0 || next.up >= held.up;
}

/**
 * Whether `next` shows that a controller that names no boot has restarted since
 * `held`: its uptime went down. A report without an uptime (absent or 0) tells
 * nothing either way.
 */
export function restartedWithoutBoot(next: StatusReport, held: StatusReport | undefined): boolean {
  if (!held || next.boot !== '' || held.boot !== '') return false;
  return next.up > 0 && held.up > 0 && next.up < held.up;
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const { [key]: _removed, ...rest } = map;
  return rest;
}

/** Device id → reports received so far, to place a read's reply against them. */
const received = new Map<string, number>();

/** A fresh start (tests): nothing received yet. */
export function forgetReceived(): void {
  received.clear();
}

/** What a read of the device's report notes when it is sent (see `ingest`). */
export const receivedCount = (deviceId: string): number => received.get(deviceId) ?? 0;

export function createFaultStore() {
  return createFieldStore<
    FaultFields,
    {
      /**
       * `sentAfter`: for a read's reply, `receivedCount(deviceId)` when the
       * read was sent; a report received since makes the reply out of order.
       */
      ingest(deviceId: string, payload: unknown, sentAfter?: number): void;
      acknowledge(deviceId: string): void;
      unacknowledge(deviceId: string): void;
      clear(deviceId: string): void;
    }
  >({ reportByDevice: {}, ackByDevice: {} }, (set) => ({
    /** Takes a payload that is a status report; anything else changes nothing. */
    ingest(deviceId, payload, sentAfter) {
      const report = readStatusReport(payload);
      if (!report) return;
      const inOrder = sentAfter === undefined || sentAfter === (received.get(deviceId) ?? 0);
      received.set(deviceId, (received.get(deviceId) ?? 0) + 1);
      // A restart switched off whatever was switched on by hand.
      useManualOutputStore.getState().noteBoot(deviceId, report.boot, report.up, inOrder);
      set((state) => {
        const held = state.reportByDevice[deviceId];
        // A reply older than a report taken meanwhile is not the device's state now.
        if (!inOrder && held) return state;
        if (!supersedes(report, held)) return state;
        const reportByDevice = { ...state.reportByDevice, [deviceId]: report };
        // Trip counts start again at a restart, so totals of the old boot say
        // nothing about the new one: what was dismissed then no longer holds.
        if (restartedWithoutBoot(report, held)) return { reportByDevice, ackByDevice: without(state.ackByDevice, deviceId) };
        return { reportByDevice };
      });
    },
    acknowledge(deviceId) {
      set((state) => {
        const report = state.reportByDevice[deviceId];
        if (!report) return state;
        return { ackByDevice: { ...state.ackByDevice, [deviceId]: { boot: report.boot, total: totalTrips(report) } } };
      });
    },
    unacknowledge(deviceId) {
      set((state) => ({ ackByDevice: without(state.ackByDevice, deviceId) }));
    },
    clear(deviceId) {
      set((state) => ({ reportByDevice: without(state.reportByDevice, deviceId) }));
    },
  }));
}

export const useFaultStore = createFaultStore();
