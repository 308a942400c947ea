// The staged Bluetooth load of the open device: cache check, show.json, show
// discovery, controller.json, then the trigger files. Each evaluation does at
// most one step; the store changes a step causes bring the next evaluation.

import { buildCommandText } from '../../../bridge/commandText';
import { BleTimeoutError, errorText } from '../../../bridge/errors';
import type { BleCommandDescriptor } from '../../../bridge/types';
import { blankShowResponse, inputCount, loadingLabel, notReadStandIn } from '../../../model';
import { withoutJsonSuffix } from '../../../model/json';
import { isSuperseded, ReplyTimeoutError, type Reply, type ReplyWaitLimits } from '../../../routes/replyWait';
import { isLinkDown, sendAndAwaitReply } from '../../../routes/channel';
import { RELOAD_LINK_LOST, useFrozenFiles } from '../../../stores/frozenFiles';
import { currentLoadTest } from '../../../stores/loadGenerations';
import { checkCache } from './cacheCheck';
import {
  cacheShowFile,
  data,
  EMPTY_SHOW,
  endStepStatus,
  isTriggerFileName,
  loadLabel,
  outputCountOf,
  putEntry,
  setStatus,
  setStepStatus,
  showCacheOf,
} from './deviceFiles';
import type { BootstrapLimits } from './limits';
import { takeControllerReply, takeDiscoveryReply, takeShowReply, takeTriggerFileReply, type IngestContext } from './replyIngest';
import type { BleBookkeeping, BootstrapProgress } from './types';
import { failedText } from '../../../routes/refusal';

export interface BleBootstrapEnv {
  deviceId: string;
  marks: BleBookkeeping;
  limits: BootstrapLimits;
  listFilesCommand: BleCommandDescriptor;
  /** Where the load's replies are filed. */
  ingest: IngestContext;
  /** The Bluetooth load's progress for the device; null hides it. */
  setProgress(progress: BootstrapProgress | null): void;
  setInFlight(inFlight: boolean): void;
  /** Runs the evaluation again. */
  wake(): void;
  selectShowFile(file: string): void;
  setActiveInputTab(index: number): void;
}

/**
 * One step of one load generation: its in-flight mark, progress, status and
 * results count only while the generation is current; a superseded step ends
 * silently (the new generation has cleared the marks it left).
 */
interface Step {
  current(): boolean;
  /** Sends and waits for this command's own reply. */
  ask(commandText: string, limits: ReplyWaitLimits): Promise<Reply>;
}

function beginStep(env: BleBootstrapEnv): Step {
  const current = currentLoadTest(env.deviceId);
  env.marks.inFlightDeviceRef.current = env.deviceId;
  env.setInFlight(true);
  return {
    current,
    ask: (commandText, limits) => sendAndAwaitReply(env.deviceId, commandText, limits, { isCurrent: current }),
  };
}

function endStep(env: BleBootstrapEnv): void {
  env.marks.inFlightDeviceRef.current = null;
  env.setInFlight(false);
}

/**
 * Counts one more re-request of the command; false once the limit is spent: a
 * controller that takes the request and never answers it ends the load as a
 * time-out does, instead of being asked for ever.
 */
function mayAskAgain(env: BleBootstrapEnv, command: string): boolean {
  const counts = env.marks.rerequestCountRef.current;
  const key = `${env.deviceId}:${command}`;
  const next = (counts[key] ?? 0) + 1;
  if (next > env.limits.rerequests) {
    delete counts[key];
    return false;
  }
  counts[key] = next;
  return true;
}

const askedEnough = (env: BleBootstrapEnv, command: string) => delete env.marks.rerequestCountRef.current[`${env.deviceId}:${command}`];

/** A later re-evaluation within the same generation. */
function wakeLater(env: BleBootstrapEnv, step: Step, ms: number, forget: () => void): void {
  setTimeout(() => {
    if (!step.current()) return;
    forget();
    env.wake();
  }, ms);
}

async function cacheStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 0, total: 7, label: 'Checking cache' });
  const step = beginStep(env);
  putEntry('deviceMd5sByDevice', deviceId, null);
  const forced = marks.reloadRef.current.delete(deviceId);
  const md5s = await checkCache(deviceId, forced, env.limits, step.current);
  if (!step.current()) return;
  endStep(env);
  putEntry('deviceMd5sByDevice', deviceId, md5s);
}

/**
 * The load ends without the files the Show Editor needs. A reload's frozen
 * copy stays on the editor, with the failure and its Retry.
 */
function loadFailed(env: BleBootstrapEnv, status: string): void {
  env.setProgress(null);
  setStatus(status, env.deviceId);
  useFrozenFiles.getState().fail(env.deviceId, status);
}

/**
 * The link dropped while a step waited: the device never said its file is
 * missing or unreadable, so nothing stands in for it and the load does not go
 * on past it. A reload's copy stays on the editor, which the user gets back
 * meanwhile; the step is asked again once the link can carry it.
 */
function linkLost(env: BleBootstrapEnv, step: Step, error: unknown, forget: () => void): void {
  env.setProgress(null);
  console.warn(`[bootstrap] ${errorText(error)}`);
  useFrozenFiles.getState().fail(env.deviceId, RELOAD_LINK_LOST);
  wakeLater(env, step, env.limits.linkRetryMs, forget);
}

/**
 * What a failed ask of a file the load asks again for (show.json,
 * controller.json) does alike: nothing once the step is superseded; a dropped
 * link waited out; a send taken whose reply never came in asked again at once
 * while `command` may be. True when that handled it.
 */
function askFailureHandled(env: BleBootstrapEnv, step: Step, error: unknown, command: string, forgetRequest: () => void): boolean {
  if (isSuperseded(error) || !step.current()) return true;
  endStep(env);
  if (isLinkDown(error)) {
    linkLost(env, step, error, forgetRequest);
    return true;
  }
  if (error instanceof ReplyTimeoutError && mayAskAgain(env, command)) {
    forgetRequest();
    env.wake();
    return true;
  }
  return false;
}

function showTimedOut(env: BleBootstrapEnv): void {
  loadFailed(env, 'Timed out waiting for show.json — press ↺ Refresh to retry');
}

async function showStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 0, total: 6, label: 'Getting Show Settings' });
  const step = beginStep(env);
  marks.showRequestSentRef.current[deviceId] = true;
  marks.showLoadingFilenameRef.current[deviceId] = 'show.json';
  if (!marks.keepSelectionRef.current.has(deviceId)) env.selectShowFile('show.json');
  setStepStatus(deviceId, `Getting Show Settings from ${loadLabel(deviceId)}...`);
  const forgetRequest = () => {
    delete marks.showLoadingFilenameRef.current[deviceId];
    delete marks.showRequestSentRef.current[deviceId];
  };
  try {
    const reply = await step.ask('GET_SHOW:msgpack', { sendMs: env.limits.showMs, replyMs: env.limits.rerequestMs });
    endStep(env);
    delete marks.showLoadingFilenameRef.current[deviceId];
    if (takeShowReply(deviceId, 'show.json', reply.payload)) {
      askedEnough(env, 'GET_SHOW');
      return;
    }
    // A reply that is no show file leaves show.json missing: asked again after the re-request interval.
    if (mayAskAgain(env, 'GET_SHOW')) wakeLater(env, step, env.limits.rerequestMs, forgetRequest);
    else showTimedOut(env);
  } catch (error) {
    if (askFailureHandled(env, step, error, 'GET_SHOW', forgetRequest)) return;
    delete marks.showLoadingFilenameRef.current[deviceId];
    if (error instanceof BleTimeoutError) {
      showTimedOut(env);
      return;
    }
    delete marks.showRequestSentRef.current[deviceId];
    cacheShowFile(deviceId, 'show.json', notReadStandIn(EMPTY_SHOW));
    setStatus(failedText('Auto-load show.json', error), deviceId);
  }
}

async function discoveryStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 1, total: 6, label: 'Discovering files' });
  const step = beginStep(env);
  marks.showDiscoverySentRef.current[deviceId] = true;
  setStepStatus(deviceId, `Discovering show files on ${loadLabel(deviceId)}...`);
  const text = buildCommandText(env.listFilesCommand, JSON.stringify({ storage: 'SPIFFS', path: '/' }));
  try {
    const reply = await step.ask(text, { sendMs: env.limits.requestMs, replyMs: env.limits.requestMs });
    endStep(env);
    marks.showDiscoverySucceededRef.current[deviceId] = true;
    takeDiscoveryReply(deviceId, reply.payload);
  } catch (error) {
    if (isSuperseded(error) || !step.current()) return;
    endStep(env);
    if (isLinkDown(error)) {
      linkLost(env, step, error, () => delete marks.showDiscoverySentRef.current[deviceId]);
      return;
    }
    delete marks.showDiscoverySentRef.current[deviceId];
    delete marks.showDiscoverySucceededRef.current[deviceId];
    putEntry('deviceShowFilenames', deviceId, ['show.json']);
    setStatus(
      error instanceof BleTimeoutError ? 'File discovery timed out — falling back to show.json' : failedText('Show discovery', error),
      deviceId,
    );
  }
}

const CONTROLLER_TIMED_OUT = 'GET_CONTROLLER timed out — press ↺ Refresh to retry';

/**
 * The load ends without controller.json. The request stays marked as sent, so
 * the next evaluation does not send it again at once; ↺ Refresh (or a new
 * generation) asks again.
 */
function controllerEnded(env: BleBootstrapEnv, status: string): void {
  loadFailed(env, status);
}

async function controllerStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 2, total: 6, label: 'Getting Controller Settings' });
  const step = beginStep(env);
  marks.controllerRequestSentRef.current[deviceId] = true;
  setStepStatus(deviceId, `Getting Controller Settings from ${loadLabel(deviceId)}...`);
  const forgetRequest = () => delete marks.controllerRequestSentRef.current[deviceId];
  try {
    const reply = await step.ask('GET_CONTROLLER', { sendMs: env.limits.requestMs, replyMs: env.limits.rerequestMs });
    endStep(env);
    if (takeControllerReply(env.ingest, deviceId, reply.payload)) {
      askedEnough(env, 'GET_CONTROLLER');
      return;
    }
    if (mayAskAgain(env, 'GET_CONTROLLER')) wakeLater(env, step, env.limits.rerequestMs, forgetRequest);
    else controllerEnded(env, CONTROLLER_TIMED_OUT);
  } catch (error) {
    if (askFailureHandled(env, step, error, 'GET_CONTROLLER', forgetRequest)) return;
    controllerEnded(env, error instanceof BleTimeoutError ? CONTROLLER_TIMED_OUT : failedText('GET_CONTROLLER', error));
  }
}

/** The trigger files the device should have, and those to seed blank without asking. */
export function wantedTriggerFiles(deviceId: string, marks: BleBookkeeping): { wanted: string[]; seeds: Set<string> } {
  const controller = data().controllerByDevice[deviceId];
  const inputs = controller ? inputCount(controller.peripherals) : undefined;
  const k = Math.max(inputs ?? 2, 1);
  const names = data().deviceShowFilenames[deviceId] ?? [];
  const numbered = Array.from({ length: k }, (_, i) => `trigger${i + 1}.json`);
  const wanted = [...numbered];
  for (const name of names) if (isTriggerFileName(name) && !wanted.includes(name)) wanted.push(name);
  const seeds = new Set<string>();
  const md5s = data().deviceMd5sByDevice[deviceId] ?? {};
  // A controller that reported no MD5s at all says nothing about which files it lacks.
  if (marks.showDiscoverySucceededRef.current[deviceId] && Object.keys(md5s).length > 0) {
    for (const file of numbered) if (!names.includes(file) && !(withoutJsonSuffix(file) in md5s)) seeds.add(file);
  }
  return { wanted, seeds };
}

export const NO_CONTROLLER_SETTINGS = "Couldn't read controller settings — the timeline can't be shown.";

async function triggerStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  // Without the controller's outputs list no trigger file can be read or
  // seeded: the load ends here, as it does over the network.
  if (outputCountOf(deviceId) === undefined) {
    loadFailed(env, NO_CONTROLLER_SETTINGS);
    return;
  }
  const { wanted, seeds } = wantedTriggerFiles(deviceId, marks);
  const cached = showCacheOf(deviceId);
  const total = 4 + wanted.length;
  const loaded = 4 + wanted.filter((file) => file in cached).length;
  const file = wanted.find((name) => !(name in cached));
  if (file === undefined) {
    env.setProgress(null);
    // Every file is in: the last step's "Getting …" is over, and the fresh files take over from a reload's frozen copy.
    endStepStatus(deviceId);
    marks.keepSelectionRef.current.delete(deviceId);
    useFrozenFiles.getState().thaw(deviceId);
    if (wanted.length > 0 && !marks.firstSelectionRef.current.has(deviceId)) {
      marks.firstSelectionRef.current.add(deviceId);
      env.selectShowFile([...wanted].sort()[0]!);
      env.setActiveInputTab(0);
    }
    return;
  }
  const label = loadingLabel(file);
  const sentFor = (marks.triggerFileLoadSentRef.current[deviceId] ??= {});
  if (sentFor[file]) {
    env.setProgress({ loaded, total, label });
    return;
  }
  if (seeds.has(file)) {
    cacheShowFile(deviceId, file, blankShowResponse(file, outputCountOf(deviceId)!));
    return;
  }

  const step = beginStep(env);
  sentFor[file] = true;
  marks.triggerFileLoadingRef.current[deviceId] = file;
  env.setProgress({ loaded, total, label });
  setStepStatus(deviceId, `${label} from ${loadLabel(deviceId)}...`);
  try {
    const reply = await step.ask(`GET_TRIGGER:msgpack:/${file}`, { sendMs: env.limits.requestMs, replyMs: env.limits.requestMs });
    endStep(env);
    delete marks.triggerFileLoadingRef.current[deviceId];
    takeTriggerFileReply(env.ingest, deviceId, file, reply.payload);
  } catch (error) {
    if (isSuperseded(error) || !step.current()) return;
    endStep(env);
    delete marks.triggerFileLoadingRef.current[deviceId];
    if (isLinkDown(error)) {
      linkLost(env, step, error, () => delete sentFor[file]);
      return;
    }
    delete sentFor[file];
    const now = outputCountOf(deviceId);
    if (now === undefined) {
      loadFailed(env, NO_CONTROLLER_SETTINGS);
      return;
    }
    cacheShowFile(deviceId, file, notReadStandIn(blankShowResponse(file, now)));
    setStatus(error instanceof BleTimeoutError ? `Timed out loading ${file} — skipping` : `Failed to load ${file}: ${errorText(error)}`, deviceId);
  }
}

/** One evaluation: at most one step for the device, nothing while a step is in flight. */
export function runBleBootstrap(env: BleBootstrapEnv): Promise<void> | undefined {
  const { deviceId, marks } = env;
  if (marks.bootstrapInFlightRef.current) return undefined;
  const md5s = data().deviceMd5sByDevice;
  if (!(deviceId in md5s)) return cacheStep(env);
  if (md5s[deviceId] === null) return undefined;
  if (!('show.json' in showCacheOf(deviceId))) {
    return marks.showRequestSentRef.current[deviceId] ? undefined : showStep(env);
  }
  if (!data().deviceShowFilenames[deviceId]) {
    return marks.showDiscoverySentRef.current[deviceId] ? undefined : discoveryStep(env);
  }
  if (!data().controllerByDevice[deviceId]) {
    return marks.controllerRequestSentRef.current[deviceId] ? undefined : controllerStep(env);
  }
  return triggerStep(env);
}
