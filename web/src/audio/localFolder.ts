// A folder of MP3 files picked on this computer, played in the web view only:
// nothing of it is uploaded or sent to a device.

import { useLocalMusicFolderStore } from '../stores/localMusicFolderStore';
import type { FileEntry } from './storage';
import { isMp3Name } from './storage';

interface Track {
  path: string;
  file: File;
}

let tracks = new Map<string, Track>();
let folders = new Set<string>(['/']);
const urls = new Map<string, string>();

/** The path of a picked file inside the picked folder, as the folder input gives it. */
function relativePathOf(file: File): string {
  const relative = (file as File & { webkitRelativePath?: string }).webkitRelativePath;
  return typeof relative === 'string' && relative !== '' ? relative : file.name;
}

const objectUrls = () =>
  typeof URL !== 'undefined' && typeof URL.createObjectURL === 'function' && typeof URL.revokeObjectURL === 'function';

/** Gives back an object URL; safe where object URLs do not exist. */
export function revokeUrl(url: string | null | undefined): void {
  if (url && objectUrls()) URL.revokeObjectURL(url);
}

/** An object URL of the file, or null where the web view cannot make one. */
export function makeUrl(file: Blob): string | null {
  return objectUrls() ? URL.createObjectURL(file) : null;
}

function revokeAll(): void {
  for (const url of urls.values()) revokeUrl(url);
  urls.clear();
}

function publish(folder: string | null, trackCount: number): void {
  useLocalMusicFolderStore.setState({ folder, trackCount });
}

export function loadLocalMusicFolder(files: ArrayLike<File>): void {
  revokeAll();
  tracks = new Map();
  folders = new Set(['/']);
  const list = Array.from(files);
  if (list.length === 0) {
    publish(null, 0);
    return;
  }
  const first = relativePathOf(list[0]!).split('/').filter(Boolean)[0] ?? list[0]!.name;
  const folderName = first === '' ? 'Library' : first;
  for (const file of list) {
    let segments = relativePathOf(file).split('/').filter(Boolean);
    // The picked folder itself is the first segment of every relative path.
    if (segments.length > 1) segments = segments.slice(1);
    const last = segments[segments.length - 1];
    if (last === undefined || !isMp3Name(last) || segments.some((segment) => segment.startsWith('.'))) continue;
    const path = `/${segments.join('/')}`;
    tracks.set(path, { path, file });
    for (let depth = 1; depth < segments.length; depth += 1) folders.add(`/${segments.slice(0, depth).join('/')}`);
  }
  publish(folderName, tracks.size);
}

export function clearLocalMusicFolder(): void {
  revokeAll();
  tracks = new Map();
  folders = new Set(['/']);
  publish(null, 0);
}

export const isLocalMusicFolderLoaded = (): boolean => useLocalMusicFolderStore.getState().trackCount > 0;

/** The folders, then the tracks, directly inside `path` of the picked folder. */
export function listLocalMusicFolder(path: string): FileEntry[] {
  const dir = path === '/' ? '/' : path.replace(/\/+$/, '') || '/';
  const prefix = dir === '/' ? '/' : `${dir}/`;
  const direct = (candidate: string) => candidate.startsWith(prefix) && !candidate.slice(prefix.length).includes('/');
  const entries: FileEntry[] = [];
  for (const folder of folders) {
    if (folder !== dir && direct(folder)) entries.push({ name: folder.slice(prefix.length), size: null, type: 'directory' });
  }
  for (const track of tracks.values()) {
    if (direct(track.path)) entries.push({ name: track.path.slice(prefix.length), size: track.file.size, type: 'file' });
  }
  return entries;
}

export function localTrackUrl(path: string): string | null {
  const key = path.startsWith('/') ? path : `/${path}`;
  const cached = urls.get(key);
  if (cached) return cached;
  const track = tracks.get(key);
  if (!track) return null;
  const url = makeUrl(track.file);
  if (url) urls.set(key, url);
  return url;
}
