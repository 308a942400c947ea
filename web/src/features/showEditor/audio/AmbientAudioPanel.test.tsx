import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FileListing } from '../../../audio/storage';
import { ShowEditorProvider, useShowEditor, type ShowEditorValue } from '../../../stores/ShowEditorProvider';
import { AmbientAudioPanel } from './AmbientAudioPanel';
import type { ShowAudioControls } from './useShowAudioControls';

// The saved ambient sound is on the SD card; the user has switched Storage to browse internal flash.
const INTERNAL_LISTING: FileListing = {
  storage: 'SPIFFS',
  path: '/media',
  entries: [{ name: 'howl.mp3', type: 'file', size: 2048 }],
  error: null,
  loading: false,
  loaded: true,
};

function controls(): ShowAudioControls {
  return {
    hasSelectedShow: true,
    activeAmbientBrowser: INTERNAL_LISTING,
    ambientBrowserEntries: INTERNAL_LISTING.entries,
    selectedAmbientFilePath: '/ambient/wind.mp3',
    selectedAmbientDirectoryPath: null,
    selectedAmbientStorage: 'SD',
    selectedAmbientMode: 'sequential',
    selectedAmbientCustomOrder: [],
    deviceId: 'dev-1',
    canControl: true,
    activeCommand: null,
    localVolume: 40,
    localBass: 0,
    localTreble: 0,
    localGain: 1,
    setLocalVolume: vi.fn(),
    setLocalBass: vi.fn(),
    setLocalTreble: vi.fn(),
    setLocalGain: vi.fn(),
    sliderDraggingRef: { current: {} },
    sliderLatestRef: { current: {} },
    handleAmbientProfileChange: vi.fn(),
    handleAmbientStorageSelect: vi.fn(),
    handleAmbientSelectFile: vi.fn(async () => undefined),
    handleAmbientSelectDirectory: vi.fn(async () => undefined),
    handleAmbientPreviewPlay: vi.fn(async () => undefined),
    handleAmbientPreviewStop: vi.fn(async () => undefined),
    handleAmbientRefresh: vi.fn(),
    listFolder: vi.fn(),
  } as unknown as ShowAudioControls;
}

let editor: ShowEditorValue;
function Harness({ value }: { value: ShowAudioControls }) {
  editor = useShowEditor();
  return <AmbientAudioPanel controls={value} />;
}

afterEach(cleanup);

describe('the Ambient Audio view', () => {
  it('labels, plays and applies the saved file from its own storage while another storage is browsed', () => {
    const value = controls();
    render(
      <ShowEditorProvider>
        <Harness value={value} />
      </ShowEditorProvider>,
    );
    // As opening the view seeds it: the saved file and where it lives.
    act(() => {
      editor.setAmbientDialogPickMode('file');
      editor.setAmbientDialogPendingFile('/ambient/wind.mp3');
      editor.setAmbientDialogPendingStorage('SD');
    });
    expect(screen.getByText('SD Card · /ambient/wind.mp3')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '▶ Play' }));
    expect(value.handleAmbientPreviewPlay).toHaveBeenLastCalledWith('/ambient/wind.mp3', 'SD');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(value.handleAmbientSelectFile).toHaveBeenLastCalledWith('/ambient/wind.mp3', 'SD');

    // A file picked from the listing lives on the storage listed.
    fireEvent.click(screen.getByRole('button', { name: /howl\.mp3/ }));
    expect(screen.getByText('Internal · /media/howl.mp3')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(value.handleAmbientSelectFile).toHaveBeenLastCalledWith('/media/howl.mp3', 'SPIFFS');
  });
});
