// How the demo controller sounds a show: through the front end's local audio
// player, which plugs itself in here. Until it does, the demo plays silently.

import type { ActivationSequence } from '../model';

export interface DemoSound {
  /** Loops the ambient sound (the picked ambient file, else the named track of the local music folder). */
  startAmbient(file: string | null, volume: number | undefined): void;
  stopAmbient(): void;
  /** The trigger sound once now, or in step with the events when there are any. */
  scheduleTrigger(file: string | null, events: readonly ActivationSequence[], volume: number | undefined): void;
  /** Stops the trigger sound; an ambient paused for it resumes. */
  stopTrigger(): void;
  /**
   * A preview of one file, asked for by a screen: the demo has no storage of its
   * own, so the file is the track of that path in the local music folder. False
   * when nothing plays.
   */
  preview(file: string, volume: number | undefined): boolean;
  /** The volume (0 to 100) of what plays now. */
  setVolume(volume: number): void;
  stopAll(): void;
}

const silent: DemoSound = {
  startAmbient: () => undefined,
  stopAmbient: () => undefined,
  scheduleTrigger: () => undefined,
  stopTrigger: () => undefined,
  preview: () => false,
  setVolume: () => undefined,
  stopAll: () => undefined,
};

let player: DemoSound = silent;

/** Installs the player the demo sounds through; null puts the silent one back. */
export function registerDemoSound(next: DemoSound | null): void {
  player = next ?? silent;
}

export function demoSound(): DemoSound {
  return player;
}
