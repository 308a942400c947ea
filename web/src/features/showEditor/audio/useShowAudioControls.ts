import { useEffect, useMemo, useRef, useState } from 'react';
import { useAudioBrowser } from '../../../audio/useAudioBrowser';
import { useOpenDeviceControl } from '../../../routes/routeHooks';
import { useDeviceClient } from '../../../routes/useDeviceClient';
import { useAmbientBrowser } from '../../../stores/AmbientBrowserProvider';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import { useShownDeviceData } from '../../../stores/frozenFiles';
import { hasMark, useDeviceMarks } from '../../../stores/deviceMarks';
import { useShowEditor } from '../../../stores/ShowEditorProvider';
import { selectedShowOf, useSelectedShowUpdater } from '../useTimelineModel';
import {
  activeListing,
  ambientSource,
  ambientValues,
  browserEntries,
  triggerValues,
  type AmbientMode,
  type AudioProfile,
  type ProfileKey,
} from './ambientModel';
import * as actions from './audioActions';
import { emptyListing, parentPath, type StorageKind } from '../../../audio/storage';
import type { SoundView } from '../../../audio/browser';

type SliderFlags = Record<ProfileKey, boolean>;

/** Slider values that follow the derived ones, except a slider the user is dragging. */
function useSliderValues(derived: AudioProfile, holdDragged: boolean) {
  const [values, setValues] = useState(derived);
  const sliderDraggingRef = useRef<SliderFlags>({ volume: false, bass: false, treble: false, gain: false });
  const sliderLatestRef = useRef<Partial<AudioProfile>>({});
  const { volume, bass, treble, gain } = derived;
  useEffect(() => {
    setValues((old) => {
      const next = { ...old };
      for (const key of ['volume', 'bass', 'treble', 'gain'] as const) {
        if (!holdDragged || !sliderDraggingRef.current[key]) next[key] = derived[key];
      }
      return next;
    });
    // The derived values are compared one by one: a new object of the same values refills nothing.
  }, [volume, bass, treble, gain, holdDragged]);
  const setter = (key: ProfileKey) => (value: number) => setValues((old) => (old[key] === value ? old : { ...old, [key]: value }));
  return { values, setter, sliderDraggingRef, sliderLatestRef };
}

/**
 * The audio controls of the show's ambient and trigger sounds, created once by
 * the application frame; `fileLoadInFlight` is the Bluetooth file loading's
 * in-flight flag, during which a view's listing waits.
 */
export function useShowAudioControls(fileLoadInFlight: boolean, limits: actions.AudioActionLimits = actions.AUDIO_ACTION_LIMITS) {
  const editor = useShowEditor();
  const browser = useAmbientBrowser();
  const audio = useAudioBrowser();
  const control = useOpenDeviceControl();
  const client = useDeviceClient();
  const update = useSelectedShowUpdater();
  const deviceId = editor.timelineDeviceId;
  // A preview's busy mark is its own device's: another controller's preview neither sets nor ends it.
  const previewBusy = useDeviceMarks((s) => hasMark(s.marks, 'preview', deviceId));
  const deviceDocument = useShownDeviceData((s) =>
    deviceId ? (s.deviceShowCache[deviceId]?.['show.json'] ?? s.showResponsesByDevice[deviceId]) : undefined,
  );
  const audioState = useDeviceDataStore((s) => (deviceId ? s.ambientAudioStateByDevice[deviceId] : undefined));
  const deviceListing = useDeviceDataStore((s) => (deviceId ? s.ambientBrowserByDevice[deviceId] : undefined));
  const triggerListing = useDeviceDataStore((s) => (deviceId ? s.browserByView[deviceId]?.trigger : undefined));
  const selectedShow = selectedShowOf(editor.timelineEditorResponse, editor.selectedShowId);

  const ambient = useMemo(
    () => ambientValues(ambientSource(deviceDocument, selectedShow), audioState),
    [deviceDocument, selectedShow, audioState],
  );
  const trigger = useMemo(() => triggerValues(selectedShow), [selectedShow]);
  const listing = useMemo(() => activeListing(deviceListing, ambient), [deviceListing, ambient]);
  // The Trigger Audio dialog browses on its own: from where its saved sound lives until it has a listing.
  const triggerBrowser = useMemo(
    () => triggerListing ?? emptyListing(trigger.selectedTriggerStorage, trigger.selectedTriggerFilePath ? parentPath(trigger.selectedTriggerFilePath) : '/'),
    [triggerListing, trigger.selectedTriggerStorage, trigger.selectedTriggerFilePath],
  );
  const ambientSliders = useSliderValues(ambient.profile, true);
  const triggerSliders = useSliderValues(trigger.profile, false);

  const latest = useRef({ editor, ambient, trigger, control, client, deviceListing, fileLoadInFlight, ambientSliders, triggerSliders, audio, update });
  latest.current = { editor, ambient, trigger, control, client, deviceListing, fileLoadInFlight, ambientSliders, triggerSliders, audio, update };

  const ctx = useMemo<actions.AudioActionContext>(
    () => ({
      editor: () => latest.current.editor,
      ambient: () => latest.current.ambient,
      trigger: () => latest.current.trigger,
      ambientProfile: () => latest.current.ambientSliders.values,
      triggerProfile: () => latest.current.triggerSliders.values,
      control: () => ({
        deviceId: latest.current.control.timelineDeviceId,
        canControl: latest.current.control.canControlTimelineDevice,
        activeCommand: latest.current.control.timelineDeviceActiveCommand,
        workspaceLoading: latest.current.fileLoadInFlight,
      }),
      client: () => latest.current.client,
      listing: () => latest.current.deviceListing,
      updateSelectedShow: (change) => latest.current.update(change),
      fetchBrowserEntries: (id, storage, path, view) => latest.current.audio.fetchBrowserEntries(id, storage, path, view),
      sendAudioSetting: (command, value, message) => latest.current.audio.sendAudioSetting(command, value, message),
      fileCache: browser.ambientFileCacheRef,
      pendingFetch: browser.pendingBrowserFetchRef,
      setAudioRefreshDeviceId: browser.setAmbientAudioRefreshDeviceId,
      limits,
    }),
    [browser.ambientFileCacheRef, browser.pendingBrowserFetchRef, browser.setAmbientAudioRefreshDeviceId, limits],
  );

  const handlers = useMemo(
    () => ({
      openAmbientDialog: () => actions.openAmbientDialog(ctx),
      openTriggerDialog: () => actions.openTriggerDialog(ctx),
      handleAmbientRefresh: () => actions.handleAmbientRefresh(ctx),
      handleTriggerRefresh: () => actions.handleAmbientRefresh(ctx, 'trigger'),
      handleAmbientRefreshAudioState: (id: string) => actions.handleAmbientRefreshAudioState(ctx, id),
      handleAmbientStorageSelect: (storage: StorageKind) => actions.handleAmbientStorageSelect(ctx, storage),
      handleTriggerStorageSelect: (storage: StorageKind) => actions.handleTriggerStorageSelect(ctx, storage),
      handleAmbientSelectFile: (path: string, storage?: StorageKind) => actions.handleAmbientSelectFile(ctx, path, storage),
      handleAmbientSelectDirectory: (path: string, mode: AmbientMode, order: readonly string[], storage?: StorageKind) =>
        actions.handleAmbientSelectDirectory(ctx, path, mode, order, storage),
      handleAmbientPreviewPlay: (path?: string | null, storage?: StorageKind) => actions.handleAmbientPreviewPlay(ctx, path, storage),
      handleAmbientPreviewStop: () => actions.handleAmbientPreviewStop(ctx),
      handleAmbientProfileChange: (key: ProfileKey, value: number) => actions.handleAmbientProfileChange(ctx, key, value),
      handleTriggerProfileChange: (key: ProfileKey, value: number) => actions.handleTriggerProfileChange(ctx, key, value),
      handleTriggerPreviewPlay: (path: string, storage?: StorageKind) => actions.handleTriggerPreviewPlay(ctx, path, storage),
      handleTriggerSelectFile: (path: string, storage?: StorageKind) => actions.handleTriggerSelectFile(ctx, path, storage),
      /** Lists a folder or storage in a view (Ambient Audio unless named). */
      listFolder: (storage: StorageKind, path: string, view?: SoundView) => {
        const id = latest.current.control.timelineDeviceId;
        if (id) void latest.current.audio.fetchBrowserEntries(id, storage, path, view);
      },
    }),
    [ctx],
  );

  const { values: a, setter: setA, sliderDraggingRef, sliderLatestRef } = ambientSliders;
  const { values: t, setter: setT } = triggerSliders;
  return {
    ...ambient,
    ...trigger,
    ambientProfile: ambient.profile,
    triggerProfile: trigger.profile,
    activeAmbientBrowser: listing,
    ambientBrowserEntries: browserEntries(listing),
    triggerBrowser,
    triggerBrowserEntries: browserEntries(triggerBrowser),
    hasSelectedShow: selectedShow !== null,
    deviceId,
    canControl: control.canControlTimelineDevice,
    activeCommand: control.timelineDeviceActiveCommand,
    previewBusy,
    localVolume: a.volume,
    localBass: a.bass,
    localTreble: a.treble,
    localGain: a.gain,
    setLocalVolume: setA('volume'),
    setLocalBass: setA('bass'),
    setLocalTreble: setA('treble'),
    setLocalGain: setA('gain'),
    localTriggerVolume: t.volume,
    localTriggerBass: t.bass,
    localTriggerTreble: t.treble,
    localTriggerGain: t.gain,
    setLocalTriggerVolume: setT('volume'),
    setLocalTriggerBass: setT('bass'),
    setLocalTriggerTreble: setT('treble'),
    setLocalTriggerGain: setT('gain'),
    sliderDraggingRef,
    sliderLatestRef,
    ...handlers,
  };
}

export type ShowAudioControls = ReturnType<typeof useShowAudioControls>;
