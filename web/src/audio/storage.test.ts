import { describe, expect, it } from 'vitest';
import { parseAudioState, parseFileList, parseStorageInfo, toNumberOrNull } from './parsers';
import {
  clampGain,
  clampTone,
  clampVolume,
  fileSizeLabel,
  joinDevicePath,
  normalizeDevicePath,
  normalizeStorageKind,
  parentPath,
  sortEntries,
  storageLabel,
  storageWord,
  type FileEntry,
} from './storage';

describe('device paths', () => {
  it.each([
    ['', '/'],
    ['  / ', '/'],
    ['media', '/media'],
    ['/media///', '/media'],
    ['  sounds/fx/ ', '/sounds/fx'],
  ])('normalise %j to %j', (path, normal) => expect(normalizeDevicePath(path)).toBe(normal));

  it.each([
    ['/a.mp3', '/'],
    ['/a/b/c.mp3', '/a/b'],
    ['/a/b/', '/a'],
    ['/', '/'],
  ])('the parent of %j is %j', (path, parent) => expect(parentPath(path)).toBe(parent));

  it.each([
    ['/media', '', '/media'],
    ['/media', 'x.mp3', '/media/x.mp3'],
    ['/', 'x.mp3', '/x.mp3'],
    ['/media', '/sd/y.mp3', '/sd/y.mp3'],
    ['/media/', 'fx/', '/media/fx'],
  ])('join %j and %j', (folder, name, joined) => expect(joinDevicePath(folder, name)).toBe(joined));

  it('sorts folders first, then names without regard to case or accents', () => {
    const entries: FileEntry[] = [
      { name: 'zebra.mp3', size: 1, type: 'file' },
      { name: 'Éclair.mp3', size: 1, type: 'file' },
      { name: 'fx', size: null, type: 'directory' },
      { name: '/media/apple.mp3', size: 1, type: 'file' },
      { name: 'Ambient', size: null, type: 'directory' },
    ];
    expect(sortEntries(entries).map((e) => e.name)).toEqual(['Ambient', 'fx', '/media/apple.mp3', 'Éclair.mp3', 'zebra.mp3']);
  });
});

describe('storage vocabulary', () => {
  it.each([
    ['internal', 'SPIFFS'],
    [' spiffs ', 'SPIFFS'],
    ['Local', 'LOCAL'],
    ['external', 'SD'],
    ['intflash', 'SD'],
    [undefined, 'SD'],
  ])('the source %j reads as %s', (source, storage) => expect(normalizeStorageKind(source)).toBe(storage));

  it('labels and source words', () => {
    expect(['SD', 'SPIFFS', 'LOCAL'].map((s) => [storageLabel(s as never), storageWord(s as never)])).toEqual([
      ['SD Card', 'external'],
      ['Internal', 'internal'],
      ['Local Computer', 'local'],
    ]);
  });
});

describe('clamps and labels', () => {
  it.each([
    [clampVolume, 42.6, 43],
    [clampVolume, 140, 100],
    [clampVolume, -3, 0],
    [clampVolume, undefined, 100],
    [clampVolume, Number.NaN, 100],
    [clampTone, -20, -15],
    [clampTone, 7.4, 7],
    [clampTone, null, 0],
    [clampGain, 2.75, 2.75],
    [clampGain, 9, 4],
    [clampGain, undefined, 1],
  ] as const)('%o(%j) = %j', (clamp, value, expected) => expect(clamp(value)).toBe(expected));

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [-1, null],
    [Number.POSITIVE_INFINITY, null],
    ['12', null],
  ])('file size %j is %j', (bytes, label) => expect(fileSizeLabel(bytes)).toBe(label));
});

describe('reply parsers', () => {
  it('file lists keep files and folders with a text name, sizes read as numbers', () => {
    const reply = JSON.stringify({
      files: [
        { name: 'a.mp3', size: '1234', type: 'file' },
        { name: 'fx', type: 'directory' },
        { name: 'l', type: 'link' },
        { size: 5, type: 'file' },
        { name: 7, type: 'file' },
        'junk',
      ],
      error: 'partial',
    });
    expect(parseFileList(reply)).toEqual({
      files: [
        { name: 'a.mp3', size: 1234, type: 'file' },
        { name: 'fx', size: null, type: 'directory' },
      ],
      error: 'partial',
    });
    expect(parseFileList('{"files":"nope"}')).toEqual({ files: [] });
    expect(parseFileList('not json')).toBeNull();
  });

  it('storage sizes come in KiB and are given in bytes; free is derived when missing', () => {
    expect(parseStorageInfo(JSON.stringify({ sdcard: { total_kb: 1000, used_kb: 250 }, spiffs: { available: false } }))).toEqual({
      sdcard: { total: 1024000, used: 256000, free: 768000, available: true },
      spiffs: { total: null, used: null, free: null, available: false },
    });
    expect(parseStorageInfo(JSON.stringify({ sdcard: { total_kb: 8, free_kb: 2 }, spiffs: 3, error: 'no card' }))).toEqual({
      sdcard: { total: 8192, used: null, free: 2048, available: true },
      error: 'no card',
    });
    expect(parseStorageInfo('')).toBeNull();
  });

  it('audio state and numbers', () => {
    expect(parseAudioState('{"volume":"40","bass":-3,"treble":"x"}')).toEqual({ volume: 40, bass: -3, treble: null });
    expect(parseAudioState('[1]')).toEqual({ volume: null, bass: null, treble: null });
    expect([5, ' 7.5 ', '', 'x', Number.NaN, true, null].map(toNumberOrNull)).toEqual([5, 7.5, null, null, null, null, null]);
  });
});
