// Where a show's sounds live, how device paths are written, and the value
// ranges of the live audio settings. Shared by every screen that lists or
// plays audio.

export type StorageKind = 'SD' | 'SPIFFS' | 'LOCAL';

/** The sound `source` a storage is written as in a show. */
export type StorageWord = 'external' | 'internal' | 'local';

export interface FileEntry {
  name: string;
  /** Bytes; null when the device did not say. */
  size: number | null;
  type: 'file' | 'directory';
}

export interface FileListing {
  storage: StorageKind;
  /** Normalised. */
  path: string;
  entries: FileEntry[];
  error: string | null;
  loading: boolean;
  loaded: boolean;
}

export const DEFAULT_STORAGE: StorageKind = 'SD';
/** Internal flash keeps its audio in this one folder. */
export const SPIFFS_MEDIA_DIR = '/media';

const LABELS: Record<StorageKind, string> = { SD: 'SD Card', SPIFFS: 'Internal', LOCAL: 'Local Computer' };
const WORDS: Record<StorageKind, StorageWord> = { SD: 'external', SPIFFS: 'internal', LOCAL: 'local' };

export const storageLabel = (storage: StorageKind): string => LABELS[storage];
export const storageWord = (storage: StorageKind): StorageWord => WORDS[storage];

/** A sound's `source` back to its storage; anything unknown is the SD card. */
export function normalizeStorageKind(source: unknown): StorageKind {
  const word = typeof source === 'string' ? source.trim().toUpperCase() : '';
  if (word === 'SPIFFS' || word === 'INTERNAL') return 'SPIFFS';
  if (word === 'LOCAL') return 'LOCAL';
  return 'SD';
}

export function normalizeDevicePath(path: string | null | undefined): string {
  const trimmed = (path ?? '').trim();
  if (trimmed === '' || trimmed === '/') return '/';
  const rooted = trimmed.startsWith('/') ? trimmed : `/${trimmed}`;
  const bare = rooted.replace(/\/+$/, '');
  return bare === '' ? '/' : bare;
}

export function parentPath(path: string): string {
  const normal = normalizeDevicePath(path);
  const cut = normal.lastIndexOf('/');
  return cut <= 0 ? '/' : normal.slice(0, cut);
}

export function joinDevicePath(folder: string, name: string | null | undefined): string {
  const item = name ?? '';
  if (item === '') return normalizeDevicePath(folder);
  if (item.startsWith('/')) return normalizeDevicePath(item);
  const base = normalizeDevicePath(folder);
  return normalizeDevicePath(base === '/' ? `/${item}` : `${base}/${item}`);
}

export const isMp3Name = (name: string): boolean => name.toLowerCase().endsWith('.mp3');

export const lastSegment = (name: string): string => {
  const bare = name.replace(/\/+$/, '');
  return bare.slice(bare.lastIndexOf('/') + 1);
};

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** Folders first, then by the last path segment, ignoring case and accents. */
export function sortEntries(entries: readonly FileEntry[]): FileEntry[] {
  return [...entries].sort((a, b) => {
    if (a.type !== b.type) return a.type === 'directory' ? -1 : 1;
    return collator.compare(lastSegment(a.name), lastSegment(b.name));
  });
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** 0–100, whole; 100 when absent. */
export const clampVolume = (value: unknown): number => (finite(value) ? clamp(Math.round(value), 0, 100) : 100);
/** Bass and treble: −15…15, whole; 0 when absent. */
export const clampTone = (value: unknown): number => (finite(value) ? clamp(Math.round(value), -15, 15) : 0);
/** 0–4, not rounded; 1 when absent. */
export const clampGain = (value: unknown): number => (finite(value) ? clamp(value, 0, 4) : 1);

export function fileSizeLabel(bytes: unknown): string | null {
  if (!finite(bytes) || bytes < 0) return null;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function emptyListing(storage: StorageKind = DEFAULT_STORAGE, path = '/'): FileListing {
  return { storage, path: normalizeDevicePath(path), entries: [], error: null, loading: false, loaded: false };
}

/** The internal media folder, as the Storage tab names it. */
export const MEDIA_DIR = SPIFFS_MEDIA_DIR;
export const mediaPath = (name: string): string => `${MEDIA_DIR}/${name}`;

/** The listing's MP3 files, hidden files left out. */
export function mp3Entries(entries: readonly FileEntry[]): FileEntry[] {
  return entries.filter((entry) => {
    const name = lastSegment(entry.name);
    return entry.type === 'file' && !name.startsWith('.') && isMp3Name(name);
  });
}

/** Usage figures and file sizes: one decimal from KB up, "—" when unknown. */
export function usageSizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
  if (bytes >= 1024 ** 2) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}
