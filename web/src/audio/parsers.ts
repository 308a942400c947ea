// Readers of the controller's file-list, storage and audio-state replies. Each
// takes the reply's JSON text and gives null when it is not JSON at all.

import type { FileEntry } from './storage';

export interface StorageVolumeInfo {
  total: number | null;
  used: number | null;
  free: number | null;
  available: boolean;
}

export interface StorageInfo {
  sdcard?: StorageVolumeInfo;
  spiffs?: StorageVolumeInfo;
  error?: string;
}

export interface AudioState {
  volume: number | null;
  bass: number | null;
  treble: number | null;
}

export interface FileListReply {
  files: FileEntry[];
  error?: string;
}

function parseJson(text: unknown): unknown {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

/** A finite number, or a text holding one; null for anything else. */
export function toNumberOrNull(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string') {
    const text = value.trim();
    if (text === '') return null;
    const number = Number(text);
    return Number.isFinite(number) ? number : null;
  }
  return null;
}

export function parseFileList(text: unknown): FileListReply | null {
  const reply = parseJson(text);
  if (reply === undefined) return null;
  const object = isObject(reply) ? reply : {};
  const files: FileEntry[] = [];
  if (Array.isArray(object.files)) {
    for (const item of object.files) {
      if (!isObject(item) || typeof item.name !== 'string') continue;
      if (item.type !== 'file' && item.type !== 'directory') continue;
      files.push({ name: item.name, size: toNumberOrNull(item.size), type: item.type });
    }
  }
  return typeof object.error === 'string' ? { files, error: object.error } : { files };
}

function volumeInfo(part: unknown): StorageVolumeInfo | undefined {
  if (!isObject(part)) return undefined;
  const available = part.available !== false;
  const total = toNumberOrNull(part.total_kb);
  const used = toNumberOrNull(part.used_kb);
  const free = toNumberOrNull(part.free_kb);
  if (total === null && used === null) return { total: null, used: null, free: null, available };
  const freeBytes = free !== null ? free * 1024 : total !== null && used !== null ? (total - used) * 1024 : null;
  return { total: total === null ? null : total * 1024, used: used === null ? null : used * 1024, free: freeBytes, available };
}

export function parseStorageInfo(text: unknown): StorageInfo | null {
  const reply = parseJson(text);
  if (reply === undefined) return null;
  const object = isObject(reply) ? reply : {};
  const info: StorageInfo = {};
  const sdcard = volumeInfo(object.sdcard);
  const spiffs = volumeInfo(object.spiffs);
  if (sdcard) info.sdcard = sdcard;
  if (spiffs) info.spiffs = spiffs;
  if (typeof object.error === 'string') info.error = object.error;
  return info;
}

export function parseAudioState(text: unknown): AudioState | null {
  const reply = parseJson(text);
  if (reply === undefined) return null;
  const object = isObject(reply) ? reply : {};
  return { volume: toNumberOrNull(object.volume), bass: toNumberOrNull(object.bass), treble: toNumberOrNull(object.treble) };
}
