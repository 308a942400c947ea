// Page-wide marks "<deviceId>:<COMMAND>" of the reads that run once per device
// connection. A reconnect clears a device's marks so those reads run again.

const marks = new Set<string>();

export const AutoFetchGuard = {
  has(deviceId: string, command: string): boolean {
    return marks.has(`${deviceId}:${command}`);
  },
  /** Sets the mark; false when it was already set (the read must not run). */
  claim(deviceId: string, command: string): boolean {
    const mark = `${deviceId}:${command}`;
    if (marks.has(mark)) return false;
    marks.add(mark);
    return true;
  },
  clearDevice(deviceId: string): void {
    const prefix = `${deviceId}:`;
    for (const mark of Array.from(marks)) if (mark.startsWith(prefix)) marks.delete(mark);
  },
  clearAll(): void {
    marks.clear();
  },
};
