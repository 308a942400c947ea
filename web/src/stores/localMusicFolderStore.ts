import { createFieldStore } from './fieldStore';

// The folder of the user's own MP3s picked on this computer: its name and how
// many tracks it holds. The files themselves stay outside any store (audio/localFolder).
export interface LocalMusicFolderFields {
  folder: string | null;
  trackCount: number;
}

export const initialLocalMusicFolderFields = (): LocalMusicFolderFields => ({ folder: null, trackCount: 0 });

export function createLocalMusicFolderStore() {
  return createFieldStore(initialLocalMusicFolderFields());
}

export const useLocalMusicFolderStore = createLocalMusicFolderStore();
