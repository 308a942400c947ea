import { useMemo } from 'react';
import { useRouteStore } from '../stores/routeStore';
import { useShowEditor } from '../stores/ShowEditorProvider';
import { channelOf, outputControl, type JobContext, type JobKind, type JobOptions } from './channel';
import { effectiveRoute, isLanRoute } from './connectionRoutes';
import * as ops from './deviceClient';
import type { RouteContext } from './deviceClient';

export { NO_DEVICE_OPEN, routeContextFor } from './channel';

type Operation = (ctx: RouteContext, ...args: never[]) => Promise<unknown>;
type Bound<F> = F extends (ctx: RouteContext, ...args: infer A) => infer R ? (...args: A) => R : never;

/** How an operation sits on the channel: its kind, the control it acts on (from its arguments), whether it switches it on. */
type Shape = { kind: JobKind; control?: (...args: never[]) => string | undefined; on?: boolean };

const READ: Shape = { kind: 'read' };
const ACTION: Shape = { kind: 'action' };

/**
 * Every operation is one job on the device's channel, bound to the device and
 * its route (and endpoint) when it is called, not when its turn comes.
 */
function bind<F extends Operation>(deviceId: string | null, name: string, operation: F, shape: Shape = ACTION): Bound<F> {
  return (async (...args: never[]) => {
    const control = shape.control?.(...args);
    const options: JobOptions = { label: name, kind: shape.kind, ...(control ? { control, on: shape.on === true } : {}) };
    return channelOf(deviceId).run(options, (ctx: JobContext) => operation(ctx, ...args));
  }) as Bound<F>;
}


/** An output switched on (or off) by the set_output form: its off goes as an off of its control. */
function setOutputJob(deviceId: string | null) {
  return async (args: ops.SetOutputArgs) => {
    const control = outputControl(args.output);
    const work = (ctx: JobContext) => ops.setOutput(ctx, args);
    return args.on
      ? channelOf(deviceId).run({ label: 'set_output on', control, on: true }, work)
      : channelOf(deviceId).off(control).then((): ops.ActResult => ({ route: effectiveRoute(useRouteStore.getState().routeByDevice, deviceId ?? '') }));
  };
}

/**
 * Live output of one device, kept in order per output: a call is handed to its
 * route only after the one before it, and an "off" goes over the route (and
 * address) its "on" used and is owed across a link drop.
 */
export function orderedLiveOutput(deviceId: string | null) {
  return async (output: string, on: boolean): Promise<void> => {
    const control = outputControl(output);
    const work = (ctx: JobContext) => ops.liveOutput(ctx, output, on);
    return on
      ? channelOf(deviceId).run({ label: `live ${output} on`, control, handoff: true, on: true, live: true }, work)
      : channelOf(deviceId).off(control);
  };
}

/** A stop of `control`: an off the device's reconciler drives (see offs.ts). */
function stopJob(deviceId: string | null, control: string) {
  return async (): Promise<ops.ActResult> => {
    await channelOf(deviceId).off(control);
    return { route: effectiveRoute(useRouteStore.getState().routeByDevice, deviceId ?? '') };
  };
}

const onShape = (control: string): Shape => ({ kind: 'action', control: () => control, on: true });

/** A run, or the motor's stop: the stop is an off of the motor. */
function motorJob(deviceId: string | null) {
  return async (args: ops.MotorControlArgs) => {
    const work = (ctx: JobContext) => ops.motorControl(ctx, args);
    return args.action === 'stop'
      ? stopJob(deviceId, 'motor')()
      : channelOf(deviceId).run({ label: 'motor run', control: 'motor', on: true }, work);
  };
}

/** Audio settings and the audio stop; the stop is an off of the audio. */
function audioJob(deviceId: string | null) {
  return async (action: string, value?: number) => {
    const work = (ctx: JobContext) => ops.audioControl(ctx, action, value);
    return action === 'stop'
      ? stopJob(deviceId, 'audio')()
      : channelOf(deviceId).run({ label: `audio ${action}`, control: `audio:${action}` }, work);
  };
}

/** The device operations of the open device, over whichever route it uses at the moment of each call. */
export function useDeviceClient() {
  const { timelineDeviceId: deviceId } = useShowEditor();
  const route = useRouteStore((s) => (deviceId ? effectiveRoute(s.routeByDevice, deviceId) : 'ble'));
  const operations = useMemo(
    () => ({
      setOutput: setOutputJob(deviceId),
      readFile: bind(deviceId, 'readFile', ops.readFile, READ),
      listFiles: bind(deviceId, 'listFiles', ops.listFiles, READ),
      getStorage: bind(deviceId, 'getStorage', ops.getStorage, READ),
      lanIp: bind(deviceId, 'lanIp', ops.lanIp, READ),
      downloadFile: bind(deviceId, 'downloadFile', ops.downloadFile),
      downloadStatus: bind(deviceId, 'downloadStatus', ops.downloadStatus, READ),
      writeFile: bind(deviceId, 'writeFile', ops.writeFile),
      setLed: bind(deviceId, 'setLed', ops.setLed, onShape('led')),
      audioControl: audioJob(deviceId),
      runShow: bind(deviceId, 'runShow', ops.runShow, onShape('show')),
      stopShow: stopJob(deviceId, 'show'),
      runTrigger: bind(deviceId, 'runTrigger', ops.runTrigger, onShape('show')),
      requestTelemetry: bind(deviceId, 'requestTelemetry', ops.requestTelemetry, READ),
      getBuildInfo: bind(deviceId, 'getBuildInfo', ops.getBuildInfo, READ),
      getOutputAmperage: bind(deviceId, 'getOutputAmperage', ops.getOutputAmperage, READ),
      reboot: bind(deviceId, 'reboot', ops.reboot),
      deleteFile: bind(deviceId, 'deleteFile', ops.deleteFile),
      deleteMedia: bind(deviceId, 'deleteMedia', ops.deleteMedia),
      otaBeginUrl: bind(deviceId, 'otaBeginUrl', ops.otaBeginUrl),
      otaStatus: bind(deviceId, 'otaStatus', ops.otaStatus, READ),
      stopAll: stopJob(deviceId, 'all'),
      identify: bind(deviceId, 'identify', ops.identify),
      clearFault: bind(deviceId, 'clearFault', ops.clearFault),
      playAudio: bind(deviceId, 'playAudio', ops.playAudio, onShape('audio')),
      motorControl: motorJob(deviceId),
      motorGetStatus: bind(deviceId, 'motorGetStatus', ops.motorGetStatus, READ),
      motorAmpLimit: bind(deviceId, 'motorAmpLimit', ops.motorAmpLimit),
      motorPotMode: bind(deviceId, 'motorPotMode', ops.motorPotMode),
      liveOutput: orderedLiveOutput(deviceId),
    }),
    [deviceId],
  );
  return { deviceId, route, isLan: isLanRoute(route), ...operations };
}

export type DeviceClient = ReturnType<typeof useDeviceClient>;
