import { createFieldStore } from './fieldStore';

// The names of the files picked on this computer for the local player's two
// channels, for the screens to show; the files stay with the player.
export interface LocalAudioFileFields {
  ambient: string | null;
  trigger: string | null;
}

export const useLocalAudioFileStore = createFieldStore<LocalAudioFileFields>({ ambient: null, trigger: null });
