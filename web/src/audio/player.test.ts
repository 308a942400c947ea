import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ActivationSequence } from '../model/types';
import { useLocalAudioFileStore } from '../stores/localAudioFileStore';
import { useLocalMusicFolderStore } from '../stores/localMusicFolderStore';
import { LocalAudioPlayer } from './localAudioPlayer';
import { clearLocalMusicFolder, listLocalMusicFolder, loadLocalMusicFolder, localTrackUrl } from './localFolder';

/** A File as a folder input hands it over: with its path inside the picked folder. */
function picked(relativePath: string, size = 10): File {
  const file = new File(['x'.repeat(size)], relativePath.split('/').pop()!);
  Object.defineProperty(file, 'webkitRelativePath', { value: relativePath });
  return file;
}

let made = 0;
const revoked: string[] = [];
beforeEach(() => {
  made = 0;
  revoked.length = 0;
  URL.createObjectURL = vi.fn(() => `blob:test/${++made}`);
  URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  clearLocalMusicFolder();
  revoked.length = 0;
});

describe('the local music folder', () => {
  it('keeps the MP3s below the picked folder, skipping hidden names and other files', () => {
    loadLocalMusicFolder([
      picked('Halloween/Scream.mp3', 3),
      picked('Halloween/fx/Wind.MP3', 4),
      picked('Halloween/.DS_Store'),
      picked('Halloween/notes.txt'),
      picked('Halloween/.cache/hidden.mp3'),
    ]);
    expect(useLocalMusicFolderStore.getState()).toMatchObject({ folder: 'Halloween', trackCount: 2 });
    expect(listLocalMusicFolder('/')).toEqual([
      { name: 'fx', size: null, type: 'directory' },
      { name: 'Scream.mp3', size: 3, type: 'file' },
    ]);
    expect(listLocalMusicFolder('/fx/')).toEqual([{ name: 'Wind.MP3', size: 4, type: 'file' }]);
  });

  it('hands out one object URL per track and gives them back when the folder changes', () => {
    loadLocalMusicFolder([picked('Library/a.mp3'), picked('Library/b.mp3')]);
    const a = localTrackUrl('a.mp3');
    expect(localTrackUrl('/a.mp3')).toBe(a);
    expect(localTrackUrl('/missing.mp3')).toBeNull();
    loadLocalMusicFolder([]);
    expect(revoked).toEqual([a]);
    expect(useLocalMusicFolderStore.getState()).toMatchObject({ folder: null, trackCount: 0 });
    expect(localTrackUrl('/a.mp3')).toBeNull();
  });

  it('a file picked on its own, without a folder path, is a track of the root', () => {
    loadLocalMusicFolder([new File(['x'], 'Solo.mp3')]);
    expect(useLocalMusicFolderStore.getState()).toMatchObject({ folder: 'Solo.mp3', trackCount: 1 });
  });
});

/** Enough of an audio element to follow what the player does with it. */
class FakeAudio extends EventTarget {
  src = '';
  paused = true;
  loop = false;
  preload = '';
  volume = 1;
  currentTime = 0;
  plays = 0;
  play() {
    this.paused = false;
    this.plays += 1;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  end() {
    this.paused = true;
    this.dispatchEvent(new Event('ended'));
  }
}

describe('the local audio player', () => {
  let elements: FakeAudio[];
  let player: LocalAudioPlayer;
  const channel = (which: 'ambient' | 'trigger') => player.element(which) as unknown as FakeAudio;

  beforeEach(() => {
    vi.useFakeTimers();
    elements = [];
    player = new LocalAudioPlayer({
      createAudio: () => {
        const element = new FakeAudio();
        elements.push(element);
        return element as unknown as HTMLAudioElement;
      },
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    });
    loadLocalMusicFolder([picked('Show/ambient.mp3'), picked('Show/scream.mp3')]);
  });
  afterEach(() => vi.useRealTimers());

  it('plays a trigger schedule in its spans, pausing the ambient until the last one ends', () => {
    player.startAmbientPreview('/ambient.mp3', 45);
    expect(channel('ambient')).toMatchObject({ loop: true, paused: false, volume: 0.45 });
    const events: ActivationSequence[] = [
      { id: 'a', start: 1, duration: 1 },
      { id: 'b', start: 4, duration: 1 },
    ];
    player.scheduleTriggerAudio('scream.mp3', events, 70);
    const seen = (t: number) => {
      vi.advanceTimersByTime(t);
      return { trigger: !channel('trigger').paused, ambient: !channel('ambient').paused };
    };
    expect(seen(999)).toEqual({ trigger: false, ambient: true });
    expect(seen(2)).toEqual({ trigger: true, ambient: false });
    expect(channel('trigger')).toMatchObject({ src: localTrackUrl('/scream.mp3'), volume: 0.7, currentTime: 0 });
    expect(seen(1000)).toEqual({ trigger: false, ambient: false });
    expect(seen(2000)).toEqual({ trigger: true, ambient: false });
    expect(seen(999)).toEqual({ trigger: false, ambient: true });
    expect(channel('trigger').plays).toBe(2);
  });

  it('without events plays once now; the ambient resumes when the trigger sound ends by itself', () => {
    player.startAmbientPreview('/ambient.mp3', undefined);
    expect(channel('ambient').volume).toBe(0.5);
    player.scheduleTriggerAudio('/scream.mp3', [], 250);
    expect(channel('trigger')).toMatchObject({ paused: false, volume: 1 });
    expect(channel('ambient').paused).toBe(true);
    channel('trigger').end();
    expect(channel('ambient').paused).toBe(false);
  });

  it('stopping the trigger cancels what is scheduled and resumes only an ambient it paused', () => {
    player.scheduleTriggerAudio('/scream.mp3', [{ id: 'a', start: 2, duration: 1 }], 50);
    player.stopTriggerAudio();
    vi.advanceTimersByTime(5000);
    expect(elements.map((e) => e.plays)).toEqual([]);

    player.startAmbientPreview('/ambient.mp3', 50);
    player.stopAmbientPreview();
    player.scheduleTriggerAudio('/scream.mp3', [], 50);
    player.stopTriggerAudio();
    expect(channel('ambient').paused).toBe(true);
  });

  it('a picked file wins over the path, and nothing plays without either', () => {
    player.scheduleTriggerAudio(null, [], 50);
    expect(elements).toHaveLength(0);
    player.setLocalAudioFile('trigger', new File(['x'], 'Picked.mp3'));
    expect(useLocalAudioFileStore.getState().trigger).toBe('Picked.mp3');
    player.scheduleTriggerAudio(null, [], 50);
    const pickedUrl = channel('trigger').src;
    player.play('trigger', '/scream.mp3', 50);
    expect(channel('trigger').src).toBe(pickedUrl);
    player.setLocalAudioFile('trigger', null);
    expect(revoked).toContain(pickedUrl);
    expect(useLocalAudioFileStore.getState().trigger).toBeNull();
  });

  it('previews the track at a path, not a picked file, says when there is none, and follows the volume', () => {
    player.startAmbientPreview('/ambient.mp3', 40);
    player.setLocalAudioFile('trigger', new File(['x'], 'Picked.mp3'));
    expect(player.previewTrack('/scream.mp3', 60)).toBe(true);
    expect(channel('trigger')).toMatchObject({ src: localTrackUrl('/scream.mp3'), paused: false, volume: 0.6 });
    expect(channel('ambient').paused).toBe(true);
    player.setVolume(20);
    expect([channel('ambient').volume, channel('trigger').volume]).toEqual([0.2, 0.2]);
    expect(player.previewTrack('/not-there.mp3', 60)).toBe(false);
    expect(channel('trigger').src).toBe(localTrackUrl('/scream.mp3'));
    player.stopAll();
    expect([channel('ambient').paused, channel('trigger').paused]).toEqual([true, true]);
  });

  it('a play the web view refuses is ignored', async () => {
    player.startAmbientPreview('/ambient.mp3', 50);
    channel('ambient').play = () => Promise.reject(new DOMException('not allowed', 'NotAllowedError'));
    expect(() => player.startAmbientPreview('/ambient.mp3', 50)).not.toThrow();
    await vi.runAllTimersAsync();
  });
});
