// The device's trigger library: programs kept in /trigger on internal flash,
// stored but not run. Listed, opened into the editor, downloaded as show files,
// filled from show files on the computer or the editor, and emptied.

import { currentPlace } from '../stores/statusPlace';
import { beginMark, endMark } from '../stores/deviceMarks';
import { channelOf } from '../routes/channel';
import { buildCommandText } from '../bridge/commandText';
import { openShowFileFromDisk, saveShowContainerToDisk } from '../bridge/commands';
import { DEFAULT_BLE_TIMEOUT_MS, errorText } from '../bridge/errors';
import { parseFileList } from '../audio/parsers';
import { lastSegment } from '../audio/storage';
import { documentText, hasUnsavedChanges, localShowFileName, normalizeForDevice, parseShowJson } from '../model';
import { isRecord, withoutJsonSuffix } from '../model/json';
import { deleteFile, listFiles, readFile } from '../routes/deviceClient';
import { ReplyTimeoutError, type ReplyWaitLimits } from '../routes/replyWait';
import { sendAndAwaitReply } from '../routes/channel';
import { routeContextFor } from '../routes/useDeviceClient';
import { statusAt, useAppStore } from '../stores/appStore';
import { commandDescriptor } from '../stores/constants';
import { limitsOf, onBluetooth, refreshLater, type ShowFileContext, type ShowFileLimits } from './context';
import { saveFileOverBluetooth, writeFileOverWifi } from './deviceWrite';
import { replaceWorkingCopy } from '../stores/workingCopy';
import { confirmDiscard } from '../stores/discardGuard';
import { failedText } from '../routes/refusal';

export const LIBRARY_DIR = '/trigger';
export const LIBRARY_STORAGE = 'SPIFFS';
/** The longest library file name the device keeps, ".json" included. */
export const LIBRARY_NAME_LIMIT = 22;

export const LISTING_UNREADABLE = 'Could not read the library listing.';
export const NO_FILE_CONTENT = 'The device returned no file content.';
export const FILE_NOT_IN_TIME = 'The device did not return the file in time.';
export const NAME_NEEDED = 'Enter a name for the library file.';
export const NAME_HAS_FOLDER = "Library names cannot contain '/' — the folder is one level deep.";
// ":" splits "SAVE_FILE:<path>:<content>", and control characters have no place in a file name.
export const NAME_HAS_BAD_CHARACTERS = 'A library name cannot contain ":" or control characters.';

export interface LibraryFields {
  /** Null until listed, then the sorted file names. */
  libraryFiles: string[] | null;
  libraryLoading: boolean;
  libraryError: string | null;
  libraryStatus: string | null;
}

export interface LibraryContext extends ShowFileContext {
  library: { set(fields: Partial<LibraryFields>): void };
}

// eslint-disable-next-line no-control-regex
const BAD_NAME_CHARACTERS = /[:\u0000-\u001f\u007f-\u009f]/;
export const hasBadNameCharacters = (name: string) => BAD_NAME_CHARACTERS.test(name);

/** The library's file names from a listing reply; null when the reply is unreadable. */
export function libraryNames(text: string): string[] | null {
  const parsed = parseFileList(text);
  if (!parsed) return null;
  return parsed.files
    .filter((entry) => entry.type !== 'directory' && entry.name.toLowerCase().endsWith('.json'))
    .map((entry) => lastSegment(entry.name))
    .sort((a, b) => a.localeCompare(b));
}

const libraryPath = (base: string) => `${LIBRARY_DIR}/${base}`;

/** The library's Bluetooth reads wait `polls` snapshot polls for their reply. */
const replyLimits = (limits: ShowFileLimits, polls: number): ReplyWaitLimits => ({
  sendMs: DEFAULT_BLE_TIMEOUT_MS,
  replyMs: polls * limits.pollIntervalMs,
  pollMs: limits.pollIntervalMs,
});

function libraryStatus(ctx: LibraryContext, text: string, say: (text: string) => void): void {
  ctx.library.set({ libraryStatus: text });
  say(text);
}

/** The names of a library file: the file name after any folder, and its label without ".json". */
function namesOf(name: string): { base: string; label: string } {
  const base = lastSegment(name);
  return { base, label: withoutJsonSuffix(base) };
}

/** Lists the library of `deviceId`: by default the open device, after a change on one the device it was made on. */
export async function refreshLibrary(ctx: LibraryContext, deviceId = ctx.editor().timelineDeviceId): Promise<void> {
  if (!deviceId) return;
  const limits = limitsOf(ctx);
  ctx.library.set({ libraryLoading: true, libraryError: null });
  try {
    if (!onBluetooth(deviceId)) {
      const names = libraryNames(await listFiles(await routeContextFor(deviceId), LIBRARY_STORAGE, LIBRARY_DIR));
      if (!names) throw new Error(LISTING_UNREADABLE);
      ctx.library.set({ libraryFiles: names });
      return;
    }
    const descriptor = commandDescriptor(useAppStore.getState().protocolInfo, 'LIST_FILES')!;
    const text = buildCommandText(descriptor, JSON.stringify({ storage: LIBRARY_STORAGE, path: LIBRARY_DIR }));
    let names: string[] | null = null;
    try {
      const reply = await sendAndAwaitReply(deviceId, text, replyLimits(limits, limits.libraryListPolls));
      names = libraryNames(reply.payload ?? '');
    } catch (error) {
      if (!(error instanceof ReplyTimeoutError)) throw error;
    }
    ctx.library.set({ libraryFiles: names ?? [] });
  } catch (error) {
    ctx.library.set({ libraryError: errorText(error) });
  } finally {
    ctx.library.set({ libraryLoading: false });
  }
}

/** One library file's text, over WiFi straight from the device client, over Bluetooth from READ_FILE's reply. */
async function readLibraryFile(ctx: LibraryContext, deviceId: string, path: string): Promise<string> {
  if (!onBluetooth(deviceId)) return readFile(await routeContextFor(deviceId), path);
  const limits = limitsOf(ctx);
  let payload: string | null;
  try {
    payload = (await sendAndAwaitReply(deviceId, `READ_FILE:${JSON.stringify({ path })}`, replyLimits(limits, limits.libraryReadPolls))).payload;
  } catch (error) {
    if (error instanceof ReplyTimeoutError) throw new Error(FILE_NOT_IN_TIME);
    throw error;
  }
  if (payload === null) throw new Error(FILE_NOT_IN_TIME);
  // An unreadable reply fails with the parser's own message.
  const answer: unknown = JSON.parse(payload);
  if (!isRecord(answer) || typeof answer.content !== 'string') throw new Error(NO_FILE_CONTENT);
  return answer.content;
}

/** Where an open from the library lands: bound when it is asked for, whatever the editor shows when the read ends. */
const editorTarget = (editor: ReturnType<LibraryContext['editor']>) =>
  `${editor.timelineDeviceId ?? ''}\u0000${editor.selectedShowFilename}\u0000${editor.activeInputTab}`;

export const libraryOpenMoved = (label: string) =>
  `${label} was read, but the editor now shows another file or controller — it was not opened there.`;

export const libraryOpenKept = (label: string) => `${label} was not opened — your edits were kept.`;

const workingText = (editor: ReturnType<LibraryContext['editor']>) =>
  editor.timelineEditorResponse ? documentText(editor.timelineEditorResponse) : null;

export async function openLibraryFile(ctx: LibraryContext, name: string): Promise<void> {
  const deviceId = ctx.editor().timelineDeviceId;
  if (!deviceId) return;
  const target = editorTarget(ctx.editor());
  // What the question (if any) was answered about: edits made during the read are asked about again.
  const answeredFor = workingText(ctx.editor());
  const place = currentPlace();
  const say = (text: string) => useAppStore.getState().setScanMessage(text, place);
  const { base, label } = namesOf(name);
  say(`Opening ${label} from the device library…`);
  try {
    const document = parseShowJson(await readLibraryFile(ctx, deviceId, libraryPath(base)));
    if (!document || document.shows.length === 0) {
      say(`${label} could not be read as a trigger file.`);
      return;
    }
    const open = () => {
      const editor = ctx.editor();
      if (editorTarget(editor) !== target) {
        say(libraryOpenMoved(label));
        return;
      }
      // The selected file stays: saving now writes this copy over the trigger file being edited.
      replaceWorkingCopy(editor, document, 'opened');
      editor.setSelectedShowId(document.shows[0]!.id);
      say(`Opened ${label} from the device library — a copy, not the running trigger.`);
    };
    const editor = ctx.editor();
    if (editorTarget(editor) === target && workingText(editor) !== answeredFor && hasUnsavedChanges(editor.timelineEditorResponse, editor.timelineEditorBaseline)) {
      confirmDiscard(open, () => say(libraryOpenKept(label)));
      return;
    }
    open();
  } catch (error) {
    say(`Could not open ${label}: ${errorText(error)}`);
  }
}

export async function downloadLibraryFile(ctx: LibraryContext, name: string): Promise<void> {
  const deviceId = ctx.editor().timelineDeviceId;
  if (!deviceId) return;
  const { base, label } = namesOf(name);
  const say = statusAt();
  libraryStatus(ctx, `Reading ${label} from the device…`, say);
  try {
    const text = await readLibraryFile(ctx, deviceId, libraryPath(base));
    const saved = await saveShowContainerToDisk(localShowFileName(base), text);
    libraryStatus(ctx, saved ? `Saved ${label} to: ${saved}` : 'Download cancelled.', say);
  } catch (error) {
    libraryStatus(ctx, `Could not download ${label}: ${errorText(error)}`, say);
  }
}

/** Writes a library file over the device's route; answers the MD5 a WiFi write reports. */
async function writeLibraryFile(ctx: LibraryContext, deviceId: string, path: string, content: string): Promise<string> {
  if (!onBluetooth(deviceId)) return writeFileOverWifi(deviceId, path, content);
  await saveFileOverBluetooth(deviceId, path, content, limitsOf(ctx).saveConfirm);
  return '';
}

export async function uploadToLibrary(ctx: LibraryContext): Promise<void> {
  const setStatus = statusAt(currentPlace());
  const deviceId = ctx.editor().timelineDeviceId;
  if (!deviceId) return;
  try {
    const picked = await openShowFileFromDisk();
    if (!picked) return;
    const base = picked.name
      .slice(Math.max(picked.name.lastIndexOf('/'), picked.name.lastIndexOf('\\')) + 1)
      .replace(/\.(zvs|zelvoshow|json)$/i, '');
    if (hasBadNameCharacters(base)) {
      setStatus(NAME_HAS_BAD_CHARACTERS);
      return;
    }
    if (`${base}.json`.length > LIBRARY_NAME_LIMIT) {
      setStatus(`"${base}" is too long for the device library (max 22 characters including ".json"). Rename the file and try again.`);
      return;
    }
    const document = parseShowJson(picked.json);
    if (!document || document.shows.length === 0) {
      setStatus(`${picked.name} is not a trigger file.`);
      return;
    }
    const path = libraryPath(`${base}.json`);
    if (onBluetooth(deviceId)) {
      beginMark('exclusive', deviceId);
      setStatus(`Uploading ${base} to the device…`);
    } else {
      setStatus(`Writing ${base} to the device…`);
    }
    try {
      await writeLibraryFile(ctx, deviceId, path, picked.json);
    } finally {
      endMark('exclusive', deviceId);
    }
    libraryStatus(ctx, `${base} is now in the device library.`, setStatus);
    await refreshLibrary(ctx, deviceId);
  } catch (error) {
    libraryStatus(ctx, failedText('Upload', error), setStatus);
  }
}

export async function deleteLibraryFile(ctx: LibraryContext, name: string): Promise<void> {
  const deviceId = ctx.editor().timelineDeviceId;
  if (!deviceId) return;
  const { base, label } = namesOf(name);
  const path = libraryPath(base);
  const say = statusAt();
  libraryStatus(ctx, `Deleting ${label} from the device…`, say);
  try {
    if (onBluetooth(deviceId)) useAppStore.getState().setScanSnapshot(await channelOf(deviceId).send(`DELETE_FILE:${JSON.stringify({ path })}`));
    else await deleteFile(await routeContextFor(deviceId), path);
    libraryStatus(ctx, `Deleted ${label} from the device library.`, say);
    await refreshLibrary(ctx, deviceId);
  } catch (error) {
    libraryStatus(ctx, `Could not delete ${label}: ${errorText(error)}`, say);
  }
}

/** The refusal of a typed library name, or null when it can be used; `base` is the name as it will be stored. */
export function libraryNameRefusal(name: string): { base: string; refusal: string | null } {
  const base = name.trim().replace(/\.json$/, '').replace(/^\/+/, '');
  if (base === '') return { base, refusal: NAME_NEEDED };
  if (base.includes('/')) return { base, refusal: NAME_HAS_FOLDER };
  if (hasBadNameCharacters(base)) return { base, refusal: NAME_HAS_BAD_CHARACTERS };
  const length = `${base}.json`.length;
  if (length > LIBRARY_NAME_LIMIT) {
    return { base, refusal: `"${base}.json" is ${length} characters; the device allows 22. Use a shorter name.` };
  }
  return { base, refusal: null };
}

export async function executeSaveTriggerToLibrary(ctx: ShowFileContext, name: string): Promise<void> {
  const setStatus = statusAt(currentPlace());
  const editor = ctx.editor();
  const deviceId = editor.timelineDeviceId;
  const document = editor.timelineEditorResponse;
  if (!deviceId || !document) return;
  const { base, refusal } = libraryNameRefusal(name);
  if (refusal) {
    setStatus(refusal);
    return;
  }
  const path = libraryPath(`${base}.json`);
  // The whole document, its trigger options included; the editor's copy is not changed.
  const content = JSON.stringify(normalizeForDevice(document));
  beginMark('saving', deviceId, editor.setSavingShowDeviceId);
  try {
    if (!onBluetooth(deviceId)) {
      setStatus(`Saving ${path} to the device library over WiFi…`);
      const md5 = await writeFileOverWifi(deviceId, path, content);
      setStatus(md5 ? `Saved ${path} (md5 ${md5.slice(0, 8)}). Library files are stored, not run.` : `Saved ${path}. Library files are stored, not run.`);
    } else {
      beginMark('exclusive', deviceId);
      setStatus(`Uploading ${path} to the device library…`);
      await saveFileOverBluetooth(deviceId, path, content, limitsOf(ctx).saveConfirm);
      setStatus(`Saved ${path}. Library files are stored, not run.`);
      refreshLater(limitsOf(ctx).saveRefreshMs);
    }
  } catch (error) {
    setStatus(failedText('Library save', error));
  } finally {
    endMark('saving', deviceId, editor.setSavingShowDeviceId);
    endMark('exclusive', deviceId);
  }
}

