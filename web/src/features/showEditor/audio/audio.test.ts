import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShowResponse } from '../../../model/types';
import { ambientChoice, ambientShowJson, ambientValues, waitForIdle } from './ambientModel';
import { gainHint, gainToSlider, sliderPositionText, sliderToGain } from './gain';

describe('the gain slider', () => {
  it.each([
    [-10, 0, '0.0 — silent'],
    [0, 1, '1.0 — unity, no change'],
    [10, 4, '4.00 — 4.00× boost (~12 dB). Values above 1.0 can clip loud sources.'],
    [5, 2.5, '2.50 — 2.50× boost (~8 dB). Values above 1.0 can clip loud sources.'],
    [-5, 0.5, '0.50 — below unity (attenuated)'],
  ])('position %d is gain %d: %s', (position, gain, hint) => {
    expect(sliderToGain(position)).toBeCloseTo(gain, 10);
    expect(gainToSlider(gain)).toBeCloseTo(position, 10);
    expect(gainHint(sliderToGain(position))).toBe(hint);
  });

  it('shows positions rounded, halves upwards, with a plus before positive ones', () => {
    expect(sliderPositionText(gainToSlider(0.55))).toBe('-4');
    expect(sliderPositionText(gainToSlider(4))).toBe('+10');
    expect(sliderPositionText(gainToSlider(1))).toBe('0');
    expect(sliderPositionText(gainToSlider(1.15))).toBe('+1');
  });
});

describe('the ambient values', () => {
  it('derives storage, paths, mode and the profile with its fallbacks', () => {
    const values = ambientValues(
      { source: 'INTERNAL', file: 'media/rain.mp3/', mode: 'shuffle', bass: 40, gain: 9 },
      { volume: 33, bass: 2, treble: null },
    );
    expect(values).toMatchObject({
      selectedAmbientStorage: 'SPIFFS',
      selectedAmbientFilePath: '/media/rain.mp3',
      selectedAmbientDirectoryPath: null,
      selectedAmbientMode: 'sequential',
      selectedAmbientDirectory: '/media',
      profile: { volume: 33, bass: 15, treble: 0, gain: 4 },
    });
    expect(ambientValues(null, undefined).profile).toEqual({ volume: 100, bass: 0, treble: 0, gain: 1 });
  });
});

describe('show.json written on Apply', () => {
  const known: ShowResponse = {
    shows: [
      {
        id: 0,
        name: 'Porch',
        isEnabled: true,
        outputs: [{ outputId: 'output-1', enabled: true, activationSequences: [] }],
        dmx: [],
        sounds: { ambient: { enabled: true, file: '/old.mp3', volume: 20 } },
      },
    ],
  } as unknown as ShowResponse;
  const profile = { volume: 70, bass: -3, treble: 4, gain: 2.5 };

  it('puts a custom-order directory and the sliders into the first show, without outputs or DMX', () => {
    const choice = ambientChoice('SD', { directory: 'music/', mode: 'custom', order: ['/music/b.mp3', '/music/a.mp3', '/music/b.mp3'] });
    const written = ambientShowJson(known, choice, profile);
    const show = written.shows[0]!;
    expect(show).not.toHaveProperty('outputs');
    expect(show).not.toHaveProperty('dmx');
    expect(show.sounds?.ambient).toMatchObject({
      enabled: true,
      source: 'external',
      file: null,
      directory: '/music',
      mode: 'custom',
      order: ['/music/b.mp3', '/music/a.mp3', '/music/b.mp3'],
      volume: 70,
      bass: -3,
      treble: 4,
      gain: 2.5,
    });
    expect(known.shows[0]!.sounds?.ambient?.file).toBe('/old.mp3');
  });

  it('clears the directory for a single file, and keeps the order only in custom mode', () => {
    expect(ambientChoice('SPIFFS', { file: 'media/a.mp3' })).toEqual({
      source: 'internal',
      file: '/media/a.mp3',
      directory: null,
      mode: null,
      order: null,
    });
    expect(ambientChoice('SD', { directory: '/', mode: 'random', order: ['/x.mp3'] })).toMatchObject({ order: null, mode: 'random' });
  });
});

describe('waiting for the device', () => {
  afterEach(() => vi.useRealTimers());

  it('waits while it is busy, at most 6 s, then goes on regardless', async () => {
    vi.useFakeTimers();
    let done = false;
    void waitForIdle(() => true).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(5900);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(done).toBe(true);
  });

  it('goes on as soon as the device is idle', async () => {
    vi.useFakeTimers();
    let busy = true;
    let done = false;
    void waitForIdle(() => busy).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(300);
    busy = false;
    await vi.advanceTimersByTimeAsync(100);
    expect(done).toBe(true);
  });
});
