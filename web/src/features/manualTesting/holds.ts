// Outputs held on by a pointer or a key for as long as the user holds it.
// Every hold ends with an "off": on release, and on anything that means the
// release may never be seen (the window losing focus, the page hidden, the
// controls going away).

export type HoldSend = (outputId: string, on: boolean) => Promise<void>;

export class OutputHolds {
  private readonly held = new Map<string, string>();
  private readonly listeners = new Set<() => void>();
  private heldNow: ReadonlySet<string> = new Set();

  constructor(private readonly send: HoldSend) {}

  /** Starts a hold by `source` (a key, a pointer); false when that source already holds. */
  press(source: string, outputId: string): boolean {
    if (this.held.has(source)) return false;
    this.held.set(source, outputId);
    this.changed();
    this.switch(outputId, true);
    return true;
  }

  /**
   * Ends the hold of `source`; false when it held nothing. The off switches the
   * output off whoever else held it, so every hold of that output ends with it.
   */
  release(source: string): boolean {
    const outputId = this.held.get(source);
    if (outputId === undefined) return false;
    for (const [other, held] of [...this.held]) if (held === outputId) this.held.delete(other);
    this.changed();
    this.switch(outputId, false);
    return true;
  }

  releaseAll(): void {
    for (const source of [...this.held.keys()]) this.release(source);
  }

  holds(source: string): boolean {
    return this.held.has(source);
  }

  /** The outputs held on now; a new set after every change, so a view can tell it changed. */
  readonly heldOutputs = (): ReadonlySet<string> => this.heldNow;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed(): void {
    this.heldNow = new Set(this.held.values());
    for (const listener of this.listeners) listener();
  }

  private switch(outputId: string, on: boolean): void {
    // A failed hold is not the user's to deal with; the console keeps it.
    this.send(outputId, on).catch((error: unknown) => console.error(`[manual] live output ${outputId} ${on ? 'on' : 'off'} failed:`, error));
  }
}
