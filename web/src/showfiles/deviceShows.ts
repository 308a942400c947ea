// The open device's show files: reading them, saving the editor's document as
// a trigger file, switching the show on or off, starting a trigger file from
// the controller's outputs, and the raw commands and reboot of the workspace.

import { currentPlace, placeFor } from '../stores/statusPlace';
import { SHOW_EDITOR_SCREEN } from '../stores/constants';
import { beginMark, endMark } from '../stores/deviceMarks';
import { channelOf, type JobOptions } from '../routes/channel';
import { buildCommandText, commandNameOf } from '../bridge/commandText';
import { errorText } from '../bridge/errors';
import type { BleCommandDescriptor } from '../bridge/types';
import { refreshSnapshot } from '../app/refreshSnapshot';
import { controlNow, sessionNow, storeSnapshot } from '../audio/deviceNow';
import { isBleReady } from '../routes/connectionRoutes';
import {
  cloneShowResponse,
  documentText,
  initialTriggerFile,
  isNotRead,
  normalizeForDevice,
  parseShowJson,
  policyWithDefaults,
  showFileName,
  toShowJson,
  toTriggerFile,
  type ShowResponse,
  type TriggerPolicy,
} from '../model';
import { withoutJsonSuffix } from '../model/json';
import { readFile, reboot } from '../routes/deviceClient';
import { onRouteChecked } from '../routes/probe';
import type { RouteStatus } from '../routes/types';
import { routeContextFor } from '../routes/useDeviceClient';
import { statusAt, useAppStore } from '../stores/appStore';
import { useManualOutputStore } from '../stores/manualOutputStore';
import { awaitRestart, restartSeen, restartsReported, useOffLedger } from '../routes/offLedger';
import { useDeviceDataStore } from '../stores/deviceDataStore';
import { useRouteStore } from '../stores/routeStore';
import { deviceLabel, limitsOf, onBluetooth, refreshLater, routeNow, type ShowFileContext } from './context';
import { cacheWrittenFile, confirmBleSave, saveFileOverBluetooth, writeFileOverWifi } from './deviceWrite';
import { failedText } from '../routes/refusal';

const app = () => useAppStore.getState();
/** A chunked read holds the device's turn until its whole reply is in; the ingest files it. */
const LONG_READ = { kind: 'read', endMs: 120000 } as const;
const data = () => useDeviceDataStore.getState();

function cacheShow(deviceId: string, file: string, document: ShowResponse): void {
  data().setDeviceShowCache((old) => ({ ...old, [deviceId]: { ...old[deviceId], [file]: document } }));
}

function storeShowJson(deviceId: string, document: ShowResponse): void {
  data().setShowResponsesByDevice((old) => ({ ...old, [deviceId]: document }));
  cacheShow(deviceId, 'show.json', document);
}

/** Writes a root file of the device over its route: "<file>" over WiFi, "SAVE_FILE:/<file>:…" over Bluetooth. */
async function writeRootFile(ctx: ShowFileContext, deviceId: string, file: string, content: string): Promise<void> {
  if (onBluetooth(deviceId)) await saveFileOverBluetooth(deviceId, `/${file}`, content, limitsOf(ctx).saveConfirm);
  else await writeFileOverWifi(deviceId, file, content);
}

async function readShowFile(ctx: ShowFileContext, deviceId: string): Promise<void> {
  const setStatus = statusAt(currentPlace());
  const file = showFileName('show.json');
  const editor = ctx.editor();
  const marks = ctx.marks.showLoadingFilenameRef.current;
  marks[deviceId] = file;
  app().setReadingShowDeviceId(deviceId);
  editor.setTimelineDeviceId(deviceId);
  editor.setSelectedShowFilename(file);
  const label = deviceLabel(deviceId);

  if (!onBluetooth(deviceId)) {
    setStatus(`Reading ${file} from ${label} over ${routeNow(deviceId)}…`);
    try {
      const document = parseShowJson(await readFile(await routeContextFor(deviceId), `/${file}`));
      if (!document) {
        setStatus(`Could not parse ${file} from ${label}.`);
      } else {
        data().setShowResponsesByDevice((old) => ({ ...old, [deviceId]: document }));
        cacheShow(deviceId, file, document);
        setStatus(`Loaded ${file} from ${label}.`);
      }
    } catch (error) {
      setStatus(failedText(`Read ${file}`, error));
    } finally {
      delete marks[deviceId];
      app().setReadingShowDeviceId(null);
    }
    return;
  }

  setStatus(`Sending GET_SHOW (${file}) to ${label}...`);
  try {
    storeSnapshot(await channelOf(deviceId).send(file === 'show.json' ? 'GET_SHOW:msgpack' : `GET_SHOW:msgpack:/${file}`, LONG_READ));
    // The workspace's reply watcher files the reply under the recorded file name.
    setStatus(`GET_SHOW sent to ${label}. Waiting for chunked show data.`);
  } catch (error) {
    delete marks[deviceId];
    await refreshSnapshot();
    setStatus(failedText('GET_SHOW', error));
  } finally {
    app().setReadingShowDeviceId(null);
  }
}

export function handleDevicePickerLoadShow(ctx: ShowFileContext, deviceId: string): Promise<void> {
  ctx.editor().setShowDevicePickerOpen(false);
  return readShowFile(ctx, deviceId);
}

/** The request never reached the controller, or the controller refused it. */
class RebootRefused extends Error {}

/** Sends the Reboot; answers whether the link was seen dropping after it (the controller restarting). */
async function sendReboot(deviceId: string): Promise<'dropped' | 'accepted'> {
  let ctx;
  try {
    ctx = await routeContextFor(deviceId);
  } catch (error) {
    throw new RebootRefused(errorText(error));
  }
  if (onBluetooth(deviceId) && !isBleReady(sessionNow(deviceId))) throw new RebootRefused(`Device ${deviceId} is not connected.`);
  try {
    const result = await reboot(ctx);
    if (result.snapshot) storeSnapshot(result.snapshot);
    return 'accepted';
  } catch (error) {
    const text = errorText(error);
    if (!onBluetooth(deviceId)) {
      if (text.includes('rejected:')) throw new RebootRefused(text);
      // Otherwise the controller dropped the connection: it is rebooting.
      console.info('[reboot] no answer from', deviceId, text);
      return 'dropped';
    }
    // A controller that reboots drops the link before it answers; one still connected refused the request.
    await refreshSnapshot();
    if (isBleReady(sessionNow(deviceId))) throw new RebootRefused(text);
    console.info('[reboot] link dropped after the request to', deviceId, text);
    return 'dropped';
  }
}

export async function handleReboot(ctx: ShowFileContext): Promise<void> {
  const setStatus = statusAt(currentPlace());
  const deviceId = ctx.editor().timelineDeviceId;
  if (!deviceId) return;
  const label = deviceLabel(deviceId);
  setStatus(`Rebooting ${label}…`);
  let sent: 'dropped' | 'accepted';
  try {
    sent = await sendReboot(deviceId);
  } catch (error) {
    if (!(error instanceof RebootRefused)) throw error;
    if (!onBluetooth(deviceId)) await refreshSnapshot();
    setStatus(`Reboot failed: ${error.message}`);
    return;
  }
  // A restarted controller has every output off: the Reboot counts once its link dropped or a new boot is reported.
  if (sent === 'dropped') {
    restartSeen(deviceId);
    useManualOutputStore.getState().forget(deviceId, { restart: true });
  } else awaitRestart(deviceId);
  const waiting = `Waiting for ${label} to reboot — reconnecting automatically…`;
  setStatus(waiting);
  clearWhenBack(deviceId, waiting);
}

/**
 * The wait ends when the controller can be driven again after dropping, or, on
 * the LAN, when a check of its route made after the request reached it (a LAN
 * route may never show the drop: nothing probes it while it restarts); its text
 * goes then, unless another replaced it.
 */
function clearWhenBack(deviceId: string, text: string): void {
  let dropped = !controlNow(deviceId).canControl;
  let reachedSince = false;
  // A controller whose link the page never saw drop has still restarted when
  // its reports tell a restart, by the one rule the ledger clears by.
  const restartsBefore = restartsReported(deviceId);
  const restarted = () => restartsReported(deviceId) > restartsBefore;
  const check = () => {
    const app = useAppStore.getState();
    if (app.scanMessage !== text) return stop();
    if (!controlNow(deviceId).canControl) {
      dropped = true;
      return;
    }
    if (!dropped && !reachedSince && !restarted()) return;
    stop();
    app.setScanMessage('', app.scanMessageOrigin ?? undefined);
  };
  // A check that found the route as it was changes nothing stored: it is heard here.
  const heard = (id: string, status: RouteStatus) => {
    if (id !== deviceId || onBluetooth(deviceId) || status.health !== 'connected') return;
    reachedSince = true;
    check();
  };
  const watches = [useAppStore.subscribe(check), useRouteStore.subscribe(check), useManualOutputStore.subscribe(check), useOffLedger.subscribe(check), onRouteChecked(heard)];
  const stop = () => watches.forEach((unsubscribe) => unsubscribe());
}

function sentText(command: BleCommandDescriptor, label: string): string {
  const name = command.name;
  if (command.chunkedResponse) return `${name} sent to ${label}. Waiting for chunked data.`;
  if (name === 'SET_SHOW' || name === 'SAVE_FILE') return `${name} completed on ${label}.`;
  if (name === 'RUN_TRIGGER') return `Started show playback on ${label}.`;
  if (name === 'STOP_ALL') return `Stopped playback and outputs on ${label}.`;
  return `${name} sent to ${label}. Waiting for device response.`;
}

export async function handleSendCommand(
  ctx: ShowFileContext,
  deviceId: string,
  command: BleCommandDescriptor,
  payloadText: string,
  options: Partial<JobOptions> = {},
): Promise<void> {
  const setStatus = statusAt(placeFor(deviceId, SHOW_EDITOR_SCREEN));
  const text = buildCommandText(command, payloadText);
  const name = commandNameOf(text);
  const label = deviceLabel(deviceId);
  beginMark('sending', deviceId);
  if (name === 'GET_SHOW') ctx.editor().setTimelineDeviceId(deviceId);
  setStatus(`Sending ${name} to ${label}...`);
  try {
    const sent = await channelOf(deviceId).send(text, { ...(command.chunkedResponse ? LONG_READ : {}), ...options });
    storeSnapshot(sent);
    // A file write is complete only once the controller has it.
    if (name === 'SAVE_FILE' || name === 'SET_SHOW') await confirmBleSave(deviceId, sent, limitsOf(ctx).saveConfirm, name);
    setStatus(sentText(command, label));
    for (const ms of limitsOf(ctx).commandRefreshMs) refreshLater(ms);
  } catch (error) {
    await refreshSnapshot();
    setStatus(failedText(`${name}`, error));
  } finally {
    endMark('sending', deviceId);
  }
}

export async function executeSaveTriggerToDevice(ctx: ShowFileContext, file: string): Promise<void> {
  const setStatus = statusAt(currentPlace());
  const editor = ctx.editor();
  const deviceId = editor.timelineDeviceId;
  const document = editor.timelineEditorResponse;
  if (!deviceId || !document) return;
  const written = normalizeForDevice(document);
  // `written` is merged already, so the file holds the very events the editor keeps.
  const content = JSON.stringify(toTriggerFile(written, data().deviceTimezone));
  const label = deviceLabel(deviceId);
  const sentText = documentText(document);
  // The save names its file: the editor may show another file (or device) by
  // the time the write ends, and then only the cache of the written file changes.
  const commit = () => {
    cacheShow(deviceId, file, written);
    const now = ctx.editor();
    const shown = ctx.activeTab() ?? `trigger${now.activeInputTab + 1}.json`;
    if (now.timelineDeviceId !== deviceId || shown !== file) return;
    now.setTimelineEditorBaseline(documentText(written));
    // Edits made while the write ran stay, and read as unsaved against the new baseline.
    if (now.timelineEditorResponse && documentText(now.timelineEditorResponse) === sentText) {
      now.setTimelineEditorResponse(cloneShowResponse(written));
    }
  };
  beginMark('saving', deviceId, editor.setSavingShowDeviceId);

  if (!onBluetooth(deviceId)) {
    setStatus(`Saving ${file} over WiFi…`);
    try {
      await writeFileOverWifi(deviceId, file, content);
      commit();
      setStatus(`Saved ${file} over WiFi.`);
    } catch (error) {
      setStatus(failedText('WiFi save', error));
    } finally {
      endMark('saving', deviceId, editor.setSavingShowDeviceId);
    }
    return;
  }

  beginMark('exclusive', deviceId);
  setStatus(`Uploading SAVE_FILE (${file}) to ${label}...`);
  try {
    await saveFileOverBluetooth(deviceId, `/${file}`, content, limitsOf(ctx).saveConfirm);
    commit();
    const md5s = data().deviceMd5sByDevice[deviceId];
    if (md5s && (md5s[withoutJsonSuffix(file)] || md5s.trigger)) await cacheWrittenFile(deviceId, file, content);
    setStatus(`SAVE_FILE (${file}) completed on ${label}.`);
    refreshLater(limitsOf(ctx).saveRefreshMs);
  } catch (error) {
    await refreshSnapshot();
    setStatus(failedText('SAVE_FILE', error));
  } finally {
    endMark('saving', deviceId, editor.setSavingShowDeviceId);
    endMark('exclusive', deviceId);
  }
}

export async function handleToggleShowEnabled(ctx: ShowFileContext): Promise<void> {
  const setStatus = statusAt(currentPlace());
  const editor = ctx.editor();
  const deviceId = editor.timelineDeviceId;
  const current = deviceId ? (data().deviceShowCache[deviceId]?.['show.json'] ?? data().showResponsesByDevice[deviceId]) : undefined;
  if (!deviceId || !current || isNotRead(current) || !Array.isArray(current.shows) || current.shows.length === 0) {
    setStatus('Cannot toggle show: show.json not loaded from device.');
    return;
  }
  const enable = !(current.shows[0]!.isEnabled ?? true);
  const next = toShowJson({ ...current, shows: current.shows.map((show) => ({ ...show, isEnabled: enable })) });
  const label = deviceLabel(deviceId);
  beginMark('saving', deviceId, editor.setSavingShowDeviceId);
  setStatus(enable ? `Enabling show on ${label}...` : `Disabling show on ${label}...`);
  try {
    await writeRootFile(ctx, deviceId, 'show.json', JSON.stringify(next));
    storeShowJson(deviceId, next);
    setStatus(enable ? `Show enabled on ${label}.` : `Show disabled on ${label}.`);
    refreshLater(limitsOf(ctx).saveRefreshMs);
  } catch (error) {
    await refreshSnapshot();
    setStatus(failedText('SAVE_FILE (show enable)', error));
  } finally {
    endMark('saving', deviceId, editor.setSavingShowDeviceId);
  }
}

export async function handleInitTriggerFromController(ctx: ShowFileContext, deviceId: string, file: string): Promise<void> {
  const setStatus = statusAt(currentPlace());
  ctx.editor().setTriggerInitDialog(null);
  const controller = data().controllerByDevice[deviceId];
  if (!controller) {
    setStatus('Cannot initialize: controller config not loaded.');
    return;
  }
  setStatus(`Initializing ${file} from controller config…`);
  try {
    await writeRootFile(ctx, deviceId, file, JSON.stringify(initialTriggerFile(controller, file)));
    // Forgetting the file makes the workspace read it again.
    data().setDeviceShowCache((old) => {
      const { [file]: _dropped, ...rest } = old[deviceId] ?? {};
      return { ...old, [deviceId]: rest };
    });
    delete ctx.marks.triggerFileLoadSentRef.current[deviceId]?.[file];
    delete ctx.marks.triggerProcessedPayloadRef.current[`${deviceId}:${file}`];
    setStatus(`${file} initialized successfully.`);
  } catch (error) {
    setStatus(`Failed to initialize ${file}: ${errorText(error)}`);
  }
}

export function handleTriggerOptionChange(ctx: ShowFileContext, fields: Partial<TriggerPolicy>): void {
  const editor = ctx.editor();
  if (!editor.timelineDeviceId || !ctx.activeTab()) return;
  editor.setTimelineEditorResponse((document) =>
    document ? { ...document, policy: { ...policyWithDefaults(document.policy), ...fields } } : document,
  );
}
