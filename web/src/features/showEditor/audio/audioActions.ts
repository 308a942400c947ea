// The operations of the show's audio controls. Each reads the stores and the
// editor as they are when it runs, through the context the hook hands it.

import * as ops from '../../../routes/deviceClient';
import { isSuperseded, SupersededError } from '../../../routes/replyWait';
import { beginMark, endMark } from '../../../stores/deviceMarks';
import { refreshSnapshot } from '../../../app/refreshSnapshot';
import { controlNow, deviceLabel, storeSnapshot } from '../../../audio/deviceNow';
import { channelOf } from '../../../routes/channel';
import { buildCommandText } from '../../../bridge/commandText';
import { browserCacheKey, setViewListing, viewListing, type CachedListing, type PendingBrowserFetch, type SoundView } from '../../../audio/browser';
import { emptyListing, lastSegment, normalizeDevicePath, parentPath, storageLabel, storageWord, type FileListing, type StorageKind } from '../../../audio/storage';
import { isNotRead, updateAmbientSound, updateTriggerSound } from '../../../model';
import type { ShowResponse, SoundConfig, TimelineShow } from '../../../model/types';
import { isLanRoute } from '../../../routes/connectionRoutes';
import type { DeviceClient } from '../../../routes/useDeviceClient';
import { statusAt, useAppStore } from '../../../stores/appStore';
import { commandDescriptor } from '../../../stores/constants';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import type { ShowEditorValue } from '../../../stores/ShowEditorProvider';
import {
  ambientChoice,
  ambientShowJson,
  clampProfile,
  DEVICE_WAIT,
  waitForIdle,
  type AmbientMode,
  type AmbientValues,
  type AudioProfile,
  type ProfileKey,
  type TriggerValues,
  type WaitLimits,
} from './ambientModel';
import { failedText } from '../../../routes/refusal';
import { whenOffGone } from '../../../routes/offGone';
import { isOffOwed } from '../../../routes/offs';

export interface AudioActionLimits extends WaitLimits {
  /** The snapshot refresh after show.json was written. */
  refreshMs: number;
}

export const AUDIO_ACTION_LIMITS: AudioActionLimits = { ...DEVICE_WAIT, refreshMs: 800 };

export interface AudioActionContext {
  editor(): ShowEditorValue;
  /** The values derived now. */
  ambient(): AmbientValues;
  trigger(): TriggerValues;
  /** The ambient slider values shown now. */
  ambientProfile(): AudioProfile;
  triggerProfile(): AudioProfile;
  control(): { deviceId: string | null; canControl: boolean; activeCommand: string | null; workspaceLoading: boolean };
  client(): DeviceClient;
  /** The Ambient Audio view's listing of the device, when it has one. */
  listing(): FileListing | undefined;
  updateSelectedShow(change: (show: TimelineShow) => TimelineShow): void;
  fetchBrowserEntries(deviceId: string, storage: StorageKind, path: string, view?: SoundView): Promise<void>;
  sendAudioSetting(command: string, value: number, message: string): Promise<void>;
  fileCache: { current: Record<string, CachedListing> };
  pendingFetch: { current: PendingBrowserFetch | null };
  /** The preview busy mark: a device id, or a change of the one held (a preview's end clears only its own device's mark). */
  setAudioRefreshDeviceId(id: string | null): void;
  limits: AudioActionLimits;
}

const setStatus = (text: string) => useAppStore.getState().setScanMessage(text);
const data = () => useDeviceDataStore.getState();

type View = Extract<SoundView, 'ambient' | 'trigger'>;

/**
 * The listing a view starts with: its own last one, else where its saved
 * sound lives; cached, deferred while the device is busy, or fetched now.
 */
export function startViewListing(ctx: AudioActionContext, view: View = 'ambient'): void {
  const { deviceId, canControl, activeCommand, workspaceLoading } = ctx.control();
  if (!deviceId) return;
  const held = viewListing(deviceId, view);
  const trigger = ctx.trigger();
  const storage = held?.storage ?? (view === 'trigger' ? trigger.selectedTriggerStorage : 'SD');
  const path =
    held?.path ??
    (view === 'trigger' ? (trigger.selectedTriggerFilePath ? parentPath(trigger.selectedTriggerFilePath) : '/') : ctx.ambient().selectedAmbientDirectory);
  const cached = ctx.fileCache.current[browserCacheKey(deviceId, storage, path)];
  if (cached) {
    setViewListing(deviceId, { storage, path: cached.path, entries: cached.entries, error: null, loading: false, loaded: true }, view);
    return;
  }
  if (!canControl) return;
  if (activeCommand || workspaceLoading) {
    ctx.pendingFetch.current = { deviceId, storage, path, view };
    setViewListing(deviceId, { ...(held ?? emptyListing(storage, path)), storage, path, loading: true, error: null }, view);
    return;
  }
  void ctx.fetchBrowserEntries(deviceId, storage, path, view);
}

export function openAmbientDialog(ctx: AudioActionContext): void {
  const editor = ctx.editor();
  const values = ctx.ambient();
  const directoryOnly = values.selectedAmbientDirectoryPath !== null && values.selectedAmbientFilePath === null;
  editor.setAmbientDialogPickMode(directoryOnly ? 'directory' : 'file');
  editor.setAmbientDialogPendingFile(values.selectedAmbientFilePath);
  editor.setAmbientDialogPendingDirectory(values.selectedAmbientDirectoryPath);
  editor.setAmbientDialogPendingStorage(values.selectedAmbientStorage);
  editor.setAmbientDialogMode(values.selectedAmbientMode);
  editor.setAmbientDialogCustomOrder(values.selectedAmbientCustomOrder);
  editor.setShowAmbientDialog(true);
  startViewListing(ctx);
}

export function openTriggerDialog(ctx: AudioActionContext): void {
  const editor = ctx.editor();
  editor.setTriggerDialogPendingFile(ctx.trigger().selectedTriggerFilePath);
  editor.setTriggerDialogPendingStorage(ctx.trigger().selectedTriggerStorage);
  editor.setShowTriggerDialog(true);
  startViewListing(ctx, 'trigger');
}

export function handleAmbientRefresh(ctx: AudioActionContext, view: View = 'ambient'): void {
  const { deviceId, canControl, activeCommand, workspaceLoading } = ctx.control();
  if (!deviceId || !canControl) return;
  const held = viewListing(deviceId, view);
  for (const key of Object.keys(ctx.fileCache.current)) delete ctx.fileCache.current[key];
  const drop = <T,>(map: Record<string, T>) => {
    if (!(deviceId in map)) return map;
    const { [deviceId]: _dropped, ...rest } = map;
    return rest;
  };
  data().setAmbientStorageInfoByDevice(drop);
  data().setAmbientBrowserByDevice(drop);
  data().setBrowserByView(drop);
  data().setAmbientAudioStateByDevice(drop);
  setStatus('Refreshing ambient data…');
  // The open browser reads its folder again now; nothing else would while it stays open.
  const storage = held?.storage ?? (view === 'trigger' ? ctx.trigger().selectedTriggerStorage : ctx.ambient().selectedAmbientStorage);
  const path = held?.path ?? '/';
  setViewListing(deviceId, { ...emptyListing(storage, path), loading: true }, view);
  if (activeCommand || workspaceLoading) ctx.pendingFetch.current = { deviceId, storage, path, view };
  else void ctx.fetchBrowserEntries(deviceId, storage, path, view);
}

export async function handleAmbientRefreshAudioState(ctx: AudioActionContext, deviceId: string): Promise<void> {
  const say = statusAt();
  const control = ctx.control();
  if (deviceId === control.deviceId && control.activeCommand) return;
  if (isLanRoute(ctx.client().route)) {
    say('Live audio-state read is only available over Bluetooth.');
    return;
  }
  const name = deviceLabel(deviceId);
  ctx.setAudioRefreshDeviceId(deviceId);
  say(`Refreshing audio state for ${name}...`);
  try {
    const descriptor = commandDescriptor(useAppStore.getState().protocolInfo, 'GET_AUDIO_STATE');
    storeSnapshot(await channelOf(deviceId).send(descriptor ? buildCommandText(descriptor, '') : 'GET_AUDIO_STATE'));
    say(`GET_AUDIO_STATE sent to ${name}. Waiting for live EQ values.`);
  } catch (error) {
    console.error('[audio] GET_AUDIO_STATE failed:', error);
    await refreshSnapshot();
    say(failedText('GET_AUDIO_STATE', error));
  } finally {
    ctx.setAudioRefreshDeviceId(null);
  }
}

/**
 * A storage switch in a sound view browses that storage: the choice pending
 * (and the saved sound) keep the storage their file is on, so an Apply or a
 * Play never names a file on a storage that does not hold it.
 */
export function handleAmbientStorageSelect(ctx: AudioActionContext, storage: StorageKind): void {
  showStorageListing(ctx, storage, 'ambient');
}

export function handleTriggerStorageSelect(ctx: AudioActionContext, storage: StorageKind): void {
  showStorageListing(ctx, storage, 'trigger');
}

function showStorageListing(ctx: AudioActionContext, storage: StorageKind, view: View): void {
  const { deviceId, canControl } = ctx.control();
  if (!deviceId) return;
  const cached = ctx.fileCache.current[browserCacheKey(deviceId, storage, '/')];
  if (cached) {
    setViewListing(deviceId, { storage, path: cached.path, entries: cached.entries, error: null, loading: false, loaded: true }, view);
    setStatus(`Switched to ${storageLabel(storage)} (cached).`);
    return;
  }
  setViewListing(deviceId, emptyListing(storage, '/'), view);
  if (canControl) void ctx.fetchBrowserEntries(deviceId, storage, '/', view);
}

/** The storage a choice is made on: the listing's, else the saved one. */
const choiceStorage = (ctx: AudioActionContext): StorageKind =>
  ctx.listing()?.storage ?? ctx.ambient().selectedAmbientStorage;

async function saveAmbient(ctx: AudioActionContext, choice: Partial<SoundConfig>, directory: boolean, noDevice: string): Promise<void> {
  const say = statusAt();
  ctx.updateSelectedShow((show) => updateAmbientSound(show, choice));
  const { deviceId, canControl } = ctx.control();
  if (!deviceId || !canControl) {
    say(noDevice);
    return;
  }
  // The whole save belongs to the device it started on: another device opened
  // during the wait neither decides when it goes nor receives it.
  const client = ctx.client();
  const profile = ctx.ambientProfile();
  const busy = () => {
    const open = ctx.control();
    return (open.deviceId === deviceId ? open.activeCommand : controlNow(deviceId).activeCommand) !== null;
  };
  await waitForIdle(busy, ctx.limits);
  const store = data();
  const known: ShowResponse | undefined = store.deviceShowCache[deviceId]?.['show.json'] ?? store.showResponsesByDevice[deviceId];
  // A stand-in for a show.json that could not be read would replace the device's shows with the ambient sound alone.
  if (!known || isNotRead(known)) {
    say('Cannot save ambient config: show.json not loaded from device.');
    return;
  }
  const next = ambientShowJson(known, choice, profile);
  const name = deviceLabel(deviceId);
  const editor = ctx.editor();
  beginMark('saving', deviceId, editor.setSavingShowDeviceId);
  say(directory ? `Saving ambient audio directory to show.json on ${name}...` : `Saving ambient audio to show.json on ${name}...`);
  try {
    const text = JSON.stringify(next);
    if (isLanRoute(client.route)) await client.writeFile('show.json', text);
    else storeSnapshot(await channelOf(deviceId).send(`SAVE_FILE:/show.json:${text}`));
    store.setShowResponsesByDevice((old) => ({ ...old, [deviceId]: next }));
    store.setDeviceShowCache((old) => ({ ...old, [deviceId]: { ...old[deviceId], 'show.json': next } }));
    say(directory ? `Ambient audio directory saved to show.json on ${name}.` : `Ambient audio saved to show.json on ${name}.`);
    setTimeout(() => void refreshSnapshot(), ctx.limits.refreshMs);
  } catch (error) {
    console.error('[audio] show.json write failed:', error);
    await refreshSnapshot();
    say(failedText(`${directory ? 'SAVE_FILE (ambient directory)' : 'SAVE_FILE (ambient)'}`, error));
  } finally {
    endMark('saving', deviceId, editor.setSavingShowDeviceId);
  }
}

/** `storage` is where the file lives: the pending choice's, else the listing's. */
export function handleAmbientSelectFile(ctx: AudioActionContext, path: string, storage?: StorageKind): Promise<void> {
  const choice = ambientChoice(storage ?? choiceStorage(ctx), { file: path });
  return saveAmbient(ctx, choice, false, `Selected ${lastSegment(normalizeDevicePath(path))} in the show editor. Connect to preview it live.`);
}

export function handleAmbientSelectDirectory(
  ctx: AudioActionContext,
  path: string,
  mode: AmbientMode,
  order: readonly string[],
  storage?: StorageKind,
): Promise<void> {
  const choice = ambientChoice(storage ?? choiceStorage(ctx), { directory: path, mode, order });
  return saveAmbient(ctx, choice, true, `Selected directory ${normalizeDevicePath(path)} in the show editor. Connect to save it live.`);
}

/**
 * A preview is one job on its device's channel, bound when asked for: the tone
 * values (of a trigger preview), the stop before play and the play. A Stop
 * pressed meanwhile supersedes what of it was not sent yet.
 */
async function preview(ctx: AudioActionContext, deviceId: string, file: string, tones?: AudioProfile, from?: StorageKind): Promise<void> {
  const name = deviceLabel(deviceId);
  const say = statusAt();
  const storage = storageWord(from ?? choiceStorage(ctx));
  // The device's own mark, set as the job is queued and ended by this job alone.
  beginMark('preview', deviceId);
  try {
    const result = await channelOf(deviceId).run({ label: 'preview', kind: 'read', control: 'audio', replaceable: true, on: true }, async (job) => {
      for (const key of tones ? (['volume', 'bass', 'treble'] as const) : []) {
        await ops.audioControl(job, key, tones![key]).catch(() => undefined);
        if (!job.isCurrent()) throw new SupersededError();
      }
      say('Stopping before play...');
      await ops.audioControl(job, 'stop').catch(() => undefined);
      if (!job.isCurrent()) throw new SupersededError();
      say(`Starting ambient preview on ${name}...`);
      return ops.playAudio(job, { path: file, storage });
    });
    if (result.snapshot) storeSnapshot(result.snapshot);
    say(`Playing ${lastSegment(file)} on ${name}.`);
  } catch (error) {
    if (isSuperseded(error)) return;
    console.error('[audio] preview failed:', error);
    await refreshSnapshot();
    say(failedText('PLAY_AUDIO', error));
  } finally {
    endMark('preview', deviceId);
  }
}

export async function handleAmbientPreviewPlay(ctx: AudioActionContext, path?: string | null, storage?: StorageKind): Promise<void> {
  const { deviceId } = ctx.control();
  const file = path ?? ctx.ambient().selectedAmbientFilePath;
  if (!deviceId || !file) return;
  await preview(ctx, deviceId, file, undefined, storage);
}

export async function handleAmbientPreviewStop(ctx: AudioActionContext): Promise<void> {
  const say = statusAt();
  const { deviceId } = ctx.control();
  if (!deviceId) return;
  const name = deviceLabel(deviceId);
  beginMark('preview', deviceId);
  try {
    say(`Stopping ambient preview on ${name}...`);
    const result = await ctx.client().audioControl('stop');
    if (result && result.snapshot) storeSnapshot(result.snapshot);
    say(`Stopped ambient preview on ${name}.`);
  } catch (error) {
    console.error('[audio] preview stop failed:', error);
    await refreshSnapshot();
    say(failedText('STOP_AUDIO', error));
    // An owed stop goes once the device can be reached: then the status says it went.
    if (isOffOwed(error)) whenOffGone(deviceId, 'audio', () => say(`Stopped ambient preview on ${name}.`));
  } finally {
    endMark('preview', deviceId);
  }
}

const LIVE_COMMANDS: Readonly<Partial<Record<ProfileKey, string>>> = { volume: 'SET_VOLUME', bass: 'SET_BASS', treble: 'SET_TREBLE' };

export function handleAmbientProfileChange(ctx: AudioActionContext, key: ProfileKey, value: number): void {
  const clamped = clampProfile(key, value);
  ctx.updateSelectedShow((show) => updateAmbientSound(show, { [key]: clamped }));
  const { canControl, activeCommand } = ctx.control();
  if (!canControl) {
    setStatus(`Ambient ${key} updated in the show editor. Connect the device to apply it live.`);
    return;
  }
  const command = LIVE_COMMANDS[key];
  if (command && !activeCommand) void ctx.sendAudioSetting(command, clamped, `Ambient ${key} set to ${clamped}.`);
}

export function handleTriggerProfileChange(ctx: AudioActionContext, key: ProfileKey, value: number): void {
  const clamped = clampProfile(key, value);
  ctx.updateSelectedShow((show) => updateTriggerSound(show, { [key]: clamped }));
  const { canControl, activeCommand } = ctx.control();
  if (!canControl || activeCommand) {
    setStatus(`Trigger ${key} updated in the show editor. Save to persist.`);
    return;
  }
  const command = LIVE_COMMANDS[key];
  if (command) void ctx.sendAudioSetting(command, clamped, `Trigger ${key} set to ${clamped}.`);
}

/** `storage` is where the file lives: the saved sound's storage, or the listing's it was picked from. */
export async function handleTriggerPreviewPlay(ctx: AudioActionContext, path: string, storage?: StorageKind): Promise<void> {
  const { deviceId, canControl } = ctx.control();
  if (!deviceId || !canControl) return;
  await preview(ctx, deviceId, path, ctx.triggerProfile(), storage);
}

export function handleTriggerSelectFile(ctx: AudioActionContext, path: string, storage?: StorageKind): void {
  const file = normalizeDevicePath(path);
  const source = storageWord(storage ?? choiceStorage(ctx));
  ctx.updateSelectedShow((show) => updateTriggerSound(show, { source, file }));
  setStatus(`Trigger audio file set to ${lastSegment(file)}. Save to persist.`);
}
