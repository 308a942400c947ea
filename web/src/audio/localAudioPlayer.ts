// The front end's own playback of audio files: an ambient sound that loops and
// a trigger sound that pauses the ambient while it plays. It sounds the demo
// controller's shows and previews sounds from the local music folder.

import type { DemoSound } from '../demo/demoSound';
import type { ActivationSequence } from '../model/types';
import { useLocalAudioFileStore } from '../stores/localAudioFileStore';
import { localTrackUrl, makeUrl, revokeUrl } from './localFolder';

export type AudioChannel = 'ambient' | 'trigger';

export interface PlayerEnvironment {
  createAudio(): HTMLAudioElement;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

const browserEnvironment: PlayerEnvironment = {
  createAudio: () => new Audio(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

interface Channel {
  element: HTMLAudioElement | null;
  /** The source set on the element, as given (an element reports it resolved). */
  source: string | null;
  picked: { name: string; url: string | null } | null;
}

const DEFAULT_VOLUME = 50;

export function elementVolume(volume: unknown): number {
  const value = typeof volume === 'number' && Number.isFinite(volume) ? volume : DEFAULT_VOLUME;
  return Math.min(1, Math.max(0, value / 100));
}

export class LocalAudioPlayer {
  private readonly channels: Record<AudioChannel, Channel> = {
    ambient: { element: null, source: null, picked: null },
    trigger: { element: null, source: null, picked: null },
  };
  private ambientPausedForTrigger = false;
  private triggerTimers: unknown[] = [];

  constructor(private readonly env: PlayerEnvironment = browserEnvironment) {}

  /** The channel's element, made on first use. */
  element(channel: AudioChannel): HTMLAudioElement {
    const state = this.channels[channel];
    if (state.element) return state.element;
    const element = this.env.createAudio();
    element.preload = 'auto';
    if (channel === 'ambient') element.loop = true;
    else element.addEventListener('ended', () => this.resumeAmbient());
    state.element = element;
    return element;
  }

  /** The file picked on this computer for a channel; it takes precedence over any path. */
  setLocalAudioFile(channel: AudioChannel, file: File | null): void {
    const state = this.channels[channel];
    revokeUrl(state.picked?.url);
    state.picked = file ? { name: file.name, url: makeUrl(file) } : null;
    useLocalAudioFileStore.setState({ [channel]: file ? file.name : null });
  }

  play(channel: AudioChannel, path: string | null | undefined, volume: unknown): void {
    const state = this.channels[channel];
    const url = state.picked?.url ?? (path ? localTrackUrl(path) : null);
    if (url) this.playUrl(channel, url, volume);
  }

  /**
   * The track of the local folder at the path, once, on the trigger channel (a
   * paused ambient resumes after it); a file picked for the channel does not
   * stand in for it. False when the folder has no such track.
   */
  previewTrack(path: string, volume: unknown): boolean {
    const url = localTrackUrl(path);
    if (!url) return false;
    this.cancelTriggerTimers();
    this.playUrl('trigger', url, volume);
    return true;
  }

  /** The volume (0 to 100) of both channels, as they play now. */
  setVolume(volume: unknown): void {
    for (const channel of ['ambient', 'trigger'] as const) {
      const element = this.channels[channel].element;
      if (element) element.volume = elementVolume(volume);
    }
  }

  private playUrl(channel: AudioChannel, url: string, volume: unknown): void {
    const state = this.channels[channel];
    if (channel === 'trigger') {
      const ambient = this.channels.ambient.element;
      if (ambient && !ambient.paused) {
        ambient.pause();
        this.ambientPausedForTrigger = true;
      }
    }
    const element = this.element(channel);
    if (state.source !== url) {
      element.src = url;
      state.source = url;
    }
    element.volume = elementVolume(volume);
    element.currentTime = 0;
    // A play the web view refuses leaves the channel silent; there is no one to tell.
    void Promise.resolve(element.play()).catch(() => undefined);
  }

  stop(channel: AudioChannel): void {
    const element = this.channels[channel].element;
    if (!element) return;
    element.pause();
    element.currentTime = 0;
  }

  startAmbientPreview(path: string | null | undefined, volume: unknown): void {
    this.ambientPausedForTrigger = false;
    this.play('ambient', path, volume);
  }

  stopAmbientPreview(): void {
    this.ambientPausedForTrigger = false;
    this.stop('ambient');
  }

  /** The trigger sound now, or in step with the events (seconds from now). */
  scheduleTriggerAudio(path: string | null | undefined, events: readonly ActivationSequence[], volume: unknown): void {
    this.cancelTriggerTimers();
    if (!this.channels.trigger.picked && !path) return;
    if (events.length === 0) {
      this.play('trigger', path, volume);
      return;
    }
    let lastEnd = 0;
    for (const event of events) {
      const end = event.start + event.duration;
      lastEnd = Math.max(lastEnd, end);
      this.triggerTimers.push(
        this.env.setTimer(() => this.play('trigger', path, volume), event.start * 1000),
        this.env.setTimer(() => this.stop('trigger'), end * 1000),
      );
    }
    this.triggerTimers.push(this.env.setTimer(() => this.resumeAmbient(), lastEnd * 1000));
  }

  stopTriggerAudio(): void {
    this.cancelTriggerTimers();
    this.stop('trigger');
    this.resumeAmbient();
  }

  stopAll(): void {
    this.stopTriggerAudio();
    this.stopAmbientPreview();
  }

  private cancelTriggerTimers(): void {
    for (const timer of this.triggerTimers) this.env.clearTimer(timer);
    this.triggerTimers = [];
  }

  private resumeAmbient(): void {
    if (!this.ambientPausedForTrigger) return;
    this.ambientPausedForTrigger = false;
    const ambient = this.channels.ambient.element;
    if (ambient) void Promise.resolve(ambient.play()).catch(() => undefined);
  }
}

export const localAudioPlayer = new LocalAudioPlayer();

/** The demo controller's sound, played by the local player. */
export function demoSoundThrough(player: LocalAudioPlayer): DemoSound {
  return {
    startAmbient: (file, volume) => player.startAmbientPreview(file, volume),
    stopAmbient: () => player.stopAmbientPreview(),
    scheduleTrigger: (file, events, volume) => player.scheduleTriggerAudio(file, events, volume),
    stopTrigger: () => player.stopTriggerAudio(),
    preview: (file, volume) => player.previewTrack(file, volume),
    setVolume: (volume) => player.setVolume(volume),
    stopAll: () => player.stopAll(),
  };
}
