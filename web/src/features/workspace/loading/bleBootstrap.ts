// The staged Bluetooth load of the open device: cache check, show.json, show
// discovery, controller.json, then the trigger files. Each evaluation does at
// most one step; the store changes a step causes bring the next evaluation.

import { sendBleCommand } from '../../../bridge/ble';
import { buildCommandText } from '../../../bridge/commandText';
import { BleTimeoutError, errorText, withBleTimeout } from '../../../bridge/errors';
import type { BleCommandDescriptor } from '../../../bridge/types';
import { sessionNow, storeSnapshot } from '../../../audio/deviceNow';
import { blankShowResponse, inputCount, loadingLabel } from '../../../model';
import { withoutJsonSuffix } from '../../../model/json';
import { checkCache } from './cacheCheck';
import { cacheShowFile, data, EMPTY_SHOW, isTriggerFileName, outputCountOf, putEntry, setStatus, showCacheOf } from './deviceFiles';
import type { BootstrapLimits } from './limits';
import type { BleBookkeeping, BootstrapProgress } from './types';

export interface BleBootstrapEnv {
  deviceId: string;
  marks: BleBookkeeping;
  limits: BootstrapLimits;
  listFilesCommand: BleCommandDescriptor;
  /** The Bluetooth load's progress for the device; null hides it. */
  setProgress(progress: BootstrapProgress | null): void;
  setInFlight(inFlight: boolean): void;
  /** Runs the evaluation again. */
  wake(): void;
  selectShowFile(file: string): void;
  setActiveInputTab(index: number): void;
}

function forgetPayloads(record: Record<string, string>, deviceId: string): void {
  for (const key of Object.keys(record)) if (key.startsWith(`${deviceId}:`)) delete record[key];
}

async function cacheStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 0, total: 7, label: 'Checking cache' });
  env.setInFlight(true);
  putEntry('deviceMd5sByDevice', deviceId, null);
  const forced = marks.reloadRef.current.delete(deviceId);
  let md5s: Record<string, string> = {};
  try {
    md5s = await checkCache(deviceId, forced, env.limits);
  } finally {
    env.setInFlight(false);
    putEntry('deviceMd5sByDevice', deviceId, md5s);
  }
}

async function showStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 0, total: 6, label: 'Getting Show Settings' });
  env.setInFlight(true);
  marks.showRequestSentRef.current[deviceId] = true;
  marks.showLoadingFilenameRef.current[deviceId] = 'show.json';
  forgetPayloads(marks.showProcessedPayloadRef.current, deviceId);
  forgetPayloads(marks.triggerProcessedPayloadRef.current, deviceId);
  env.selectShowFile('show.json');
  setStatus(`Getting Show Settings from ${deviceId}...`);
  try {
    const sent = await withBleTimeout(sendBleCommand(deviceId, 'GET_SHOW:msgpack'), 'GET_SHOW', env.limits.showMs);
    env.setInFlight(false);
    storeSnapshot(sent);
    setTimeout(() => {
      if (marks.showLoadingFilenameRef.current[deviceId] !== 'show.json') return;
      delete marks.showLoadingFilenameRef.current[deviceId];
      delete marks.showRequestSentRef.current[deviceId];
      env.wake();
    }, env.limits.rerequestMs);
  } catch (error) {
    env.setInFlight(false);
    delete marks.showLoadingFilenameRef.current[deviceId];
    if (error instanceof BleTimeoutError) {
      env.setProgress(null);
      setStatus('Timed out waiting for show.json — press ↺ Refresh to retry');
      return;
    }
    delete marks.showRequestSentRef.current[deviceId];
    cacheShowFile(deviceId, 'show.json', EMPTY_SHOW);
    setStatus(`Auto-load show.json failed: ${errorText(error)}`);
  }
}

async function discoveryStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 1, total: 6, label: 'Discovering files' });
  env.setInFlight(true);
  marks.showDiscoverySentRef.current[deviceId] = true;
  setStatus(`Discovering show files on ${deviceId}...`);
  const text = buildCommandText(env.listFilesCommand, JSON.stringify({ storage: 'SPIFFS', path: '/' }));
  try {
    const sent = await withBleTimeout(sendBleCommand(deviceId, text), 'LIST_FILES', env.limits.requestMs);
    env.setInFlight(false);
    marks.showDiscoverySucceededRef.current[deviceId] = true;
    storeSnapshot(sent);
  } catch (error) {
    env.setInFlight(false);
    delete marks.showDiscoverySentRef.current[deviceId];
    delete marks.showDiscoverySucceededRef.current[deviceId];
    putEntry('deviceShowFilenames', deviceId, ['show.json']);
    setStatus(
      error instanceof BleTimeoutError ? 'File discovery timed out — falling back to show.json' : `Show discovery failed: ${errorText(error)}`,
    );
  }
}

async function controllerStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  env.setProgress({ loaded: 2, total: 6, label: 'Getting Controller Settings' });
  env.setInFlight(true);
  marks.controllerRequestSentRef.current[deviceId] = true;
  setStatus(`Getting Controller Settings from ${deviceId}...`);
  try {
    const sent = await withBleTimeout(sendBleCommand(deviceId, 'GET_CONTROLLER'), 'GET_CONTROLLER', env.limits.requestMs);
    env.setInFlight(false);
    storeSnapshot(sent);
    setTimeout(() => {
      delete marks.controllerRequestSentRef.current[deviceId];
      env.wake();
    }, env.limits.rerequestMs);
  } catch (error) {
    env.setInFlight(false);
    delete marks.controllerRequestSentRef.current[deviceId];
    env.setProgress(null);
    setStatus(
      error instanceof BleTimeoutError
        ? 'GET_CONTROLLER timed out — press ↺ Refresh to retry'
        : `GET_CONTROLLER failed: ${errorText(error)}`,
    );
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

function noOutputs(file: string): void {
  setStatus(`Couldn't read controller settings — ${file} not created.`);
}

async function triggerStep(env: BleBootstrapEnv): Promise<void> {
  const { deviceId, marks } = env;
  const { wanted, seeds } = wantedTriggerFiles(deviceId, marks);
  const cached = showCacheOf(deviceId);
  const total = 4 + wanted.length;
  const loaded = 4 + wanted.filter((file) => file in cached).length;
  const file = wanted.find((name) => !(name in cached));
  if (file === undefined) {
    env.setProgress(null);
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
  const count = outputCountOf(deviceId);
  if (seeds.has(file)) {
    if (count === undefined) noOutputs(file);
    else cacheShowFile(deviceId, file, blankShowResponse(file, count));
    return;
  }

  env.setInFlight(true);
  sentFor[file] = true;
  marks.triggerFileLoadingRef.current[deviceId] = file;
  marks.triggerPayloadAtSendRef.current[deviceId] = sessionNow(deviceId)?.lastResponsePayload ?? null;
  env.setProgress({ loaded, total, label });
  setStatus(`${label} from ${deviceId}...`);
  try {
    const sent = await withBleTimeout(sendBleCommand(deviceId, `GET_TRIGGER:msgpack:/${file}`), 'GET_TRIGGER', env.limits.requestMs);
    env.setInFlight(false);
    // A reply that came with the send is the file's own; one still pending may yet be preceded by the old one.
    if (!sessionNow(deviceId, sent)?.pendingCommand) delete marks.triggerPayloadAtSendRef.current[deviceId];
    storeSnapshot(sent);
  } catch (error) {
    env.setInFlight(false);
    delete sentFor[file];
    delete marks.triggerFileLoadingRef.current[deviceId];
    const now = outputCountOf(deviceId);
    if (now === undefined) {
      noOutputs(file);
      return;
    }
    cacheShowFile(deviceId, file, blankShowResponse(file, now));
    setStatus(error instanceof BleTimeoutError ? `Timed out loading ${file} — skipping` : `Failed to load ${file}: ${errorText(error)}`);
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
