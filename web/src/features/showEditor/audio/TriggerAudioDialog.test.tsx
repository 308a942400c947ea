import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FileListing } from '../../../audio/storage';
import { ShowEditorProvider, useShowEditor, type ShowEditorValue } from '../../../stores/ShowEditorProvider';
import { TriggerAudioDialog } from './TriggerAudioDialog';
import type { ShowAudioControls } from './useShowAudioControls';

// The SD card is listed while the saved trigger sound lives in internal flash.
const SD_LISTING: FileListing = {
  storage: 'SD',
  path: '/triggers',
  entries: [{ name: 'thunder.mp3', type: 'file', size: 2048 }],
  error: null,
  loading: false,
  loaded: true,
};

function controls(): ShowAudioControls {
  return {
    triggerBrowser: SD_LISTING,
    triggerBrowserEntries: SD_LISTING.entries,
    selectedTriggerFilePath: '/media/scream.mp3',
    selectedTriggerStorage: 'SPIFFS',
    hasSelectedShow: true,
    deviceId: 'dev-1',
    canControl: true,
    previewBusy: false,
    localTriggerVolume: 70,
    localTriggerBass: 0,
    localTriggerTreble: 0,
    localTriggerGain: 1,
    setLocalTriggerVolume: vi.fn(),
    setLocalTriggerBass: vi.fn(),
    setLocalTriggerTreble: vi.fn(),
    setLocalTriggerGain: vi.fn(),
    handleTriggerProfileChange: vi.fn(),
    handleTriggerStorageSelect: vi.fn(),
    handleTriggerPreviewPlay: vi.fn(async () => undefined),
    handleTriggerSelectFile: vi.fn(),
    handleAmbientPreviewStop: vi.fn(async () => undefined),
    handleTriggerRefresh: vi.fn(),
    listFolder: vi.fn(),
  } as unknown as ShowAudioControls;
}

let editor: ShowEditorValue;
function Harness({ value }: { value: ShowAudioControls }) {
  editor = useShowEditor();
  return <TriggerAudioDialog controls={value} />;
}

afterEach(cleanup);

describe('the Trigger Audio dialog', () => {
  it('plays and applies the saved file from the storage its label names, and a picked one from the listed storage', async () => {
    const value = controls();
    render(
      <ShowEditorProvider>
        <Harness value={value} />
      </ShowEditorProvider>,
    );
    // As opening the dialog seeds it: the saved file and where it lives.
    act(() => {
      editor.setTriggerDialogPendingFile('/media/scream.mp3');
      editor.setTriggerDialogPendingStorage('SPIFFS');
      editor.setShowTriggerDialog(true);
    });
    expect(screen.getByText('Internal · /media/scream.mp3')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '▶ Play' }));
    expect(value.handleTriggerPreviewPlay).toHaveBeenLastCalledWith('/media/scream.mp3', 'SPIFFS');

    fireEvent.click(screen.getByRole('button', { name: /thunder\.mp3/ }));
    fireEvent.click(screen.getByRole('button', { name: '▶ Play' }));
    expect(value.handleTriggerPreviewPlay).toHaveBeenLastCalledWith('/triggers/thunder.mp3', 'SD');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(value.handleTriggerSelectFile).toHaveBeenLastCalledWith('/triggers/thunder.mp3', 'SD');
  });

  it.each([
    ['its ✕', () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['Apply', () => fireEvent.click(screen.getByRole('button', { name: 'Apply' }))],
    ['the editor', () => act(() => editor.setShowTriggerDialog(false))],
  ])('closed by %s while its preview plays, stops the preview', (_how, closeIt) => {
    const value = controls();
    render(
      <ShowEditorProvider>
        <Harness value={value} />
      </ShowEditorProvider>,
    );
    act(() => {
      editor.setTriggerDialogPendingFile('/media/scream.mp3');
      editor.setShowTriggerDialog(true);
    });
    fireEvent.click(screen.getByRole('button', { name: '▶ Play' }));
    closeIt();
    expect(value.handleAmbientPreviewStop).toHaveBeenCalledTimes(1);
    // Closed without a preview playing, it sends nothing.
    act(() => editor.setShowTriggerDialog(true));
    act(() => editor.setShowTriggerDialog(false));
    expect(value.handleAmbientPreviewStop).toHaveBeenCalledTimes(1);
  });
});
