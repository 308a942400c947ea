import { useCallback, useEffect, useState } from 'react';
import { buildCommandText } from '../../../bridge/commandText';
import { errorText } from '../../../bridge/errors';
import { parseAudioState } from '../../../audio/parsers';
import { emptyListing } from '../../../audio/storage';
import { useAudioBrowser, usePendingBrowserFetch } from '../../../audio/useAudioBrowser';
import { setViewListing, viewListing } from '../../../audio/browser';
import { refreshSnapshot } from '../../../app/refreshSnapshot';
import { FailureBackoff } from '../../../routes/backoff';
import { type ReplyWaitLimits } from '../../../routes/replyWait';
import { sendAndAwaitReply } from '../../../routes/channel';
import type { OpenDeviceControl } from '../../../routes/routeHooks';
import { useAmbientBrowser } from '../../../stores/AmbientBrowserProvider';
import { useAppStore } from '../../../stores/appStore';
import { commandDescriptor } from '../../../stores/constants';
import { useDeviceDataStore } from '../../../stores/deviceDataStore';
import { useShowEditor } from '../../../stores/ShowEditorProvider';

export interface AudioStartupInputs {
  /** The workspace tab shown now. */
  shownTab: string;
  /** The Bluetooth load shows progress or has a step in flight. */
  bootstrapBusy: boolean;
  /** A Bluetooth load step is in flight. */
  bootstrapInFlight: boolean;
  control: OpenDeviceControl;
  limits?: ReplyWaitLimits;
}

/** The send of GET_AUDIO_STATE and the wait for its reply. */
export const AUDIO_STATE_LIMITS: ReplyWaitLimits = { sendMs: 15000, replyMs: 15000 };
/** Automatic GET_AUDIO_STATE reads of a device pause after a failure. */
export const audioStateBackoff = new FailureBackoff();
/**
 * The automatic first listing pauses the same way after a listing that ended
 * without a list (no SD card, a refused send, an unreadable reply): asking again
 * at once would send LIST_FILES as fast as the replies come.
 */
export const audioListingBackoff = new FailureBackoff();

function log(reason: string): void {
  console.debug(`[ambient-bootstrap] waiting: ${reason}`);
}

/** The audio file browser's first listing of the open device, and its audio state, once the user looks at audio. */
export function useAudioBrowserStartup({ shownTab, bootstrapBusy, bootstrapInFlight, control, limits = AUDIO_STATE_LIMITS }: AudioStartupInputs) {
  const { selectedShowId, showAmbientDialog, activeManualTestingTab } = useShowEditor();
  const { ambientBootstrapInFlightRef, ambientAudioRefreshDeviceId, setAmbientAudioRefreshDeviceId } = useAmbientBrowser();
  const { fetchBrowserEntries } = useAudioBrowser();
  const deviceId = control.timelineDeviceId;
  // The first listing is of the view the user looks at: Manual Testing's Audio Controls, else Ambient Audio.
  const manualAudio = shownTab === 'manual-testing' && activeManualTestingTab === 'audio';
  const view = manualAudio ? 'manual' : 'ambient';
  const listing = useDeviceDataStore((s) => (deviceId ? (manualAudio ? s.browserByView[deviceId]?.manual : s.ambientBrowserByDevice[deviceId]) : undefined));
  const audioState = useDeviceDataStore((s) => (deviceId ? s.ambientAudioStateByDevice[deviceId] : undefined));
  const showNames = useDeviceDataStore((s) => (deviceId ? s.deviceShowFilenames[deviceId] : undefined));
  const showSelected = selectedShowId !== null;
  // The start-up flag is a holder; the end of the first listing is told by this
  // count, so that the audio state is looked at next.
  const [startupEnded, setStartupEnded] = useState(0);
  const endStartup = useCallback(() => {
    ambientBootstrapInFlightRef.current = false;
    setStartupEnded((n) => n + 1);
  }, [ambientBootstrapInFlightRef]);

  // The listing starts as the SD card's root, not loaded.
  useEffect(() => {
    if (!deviceId || !showSelected || listing) return;
    setViewListing(deviceId, emptyListing('SD', '/'), view);
  }, [deviceId, showSelected, listing, view]);

  const lookingAtAudio = showAmbientDialog || manualAudio;
  // Opening the audio view is the user's own retry: it does not wait out a pause.
  useEffect(() => {
    if (!lookingAtAudio || !deviceId) return;
    audioStateBackoff.clear(deviceId);
    audioListingBackoff.clear(deviceId);
  }, [lookingAtAudio, deviceId]);
  useEffect(() => {
    if (!deviceId) return undefined;
    const unmet = [
      !showSelected && 'no show selected',
      !(control.canControlTimelineDevice && control.isBleRoute) && 'device not controllable over Bluetooth',
      control.timelineDeviceActiveCommand && `command ${control.timelineDeviceActiveCommand} active`,
      !showNames && 'show files not known yet',
      bootstrapBusy && 'device files still loading',
      ambientBootstrapInFlightRef.current && 'start-up already running',
      !lookingAtAudio && 'audio not shown',
    ].filter(Boolean);
    if (unmet.length > 0) {
      log(unmet.join(', '));
      return undefined;
    }
    const current = viewListing(deviceId, view);
    if (!current?.loaded) {
      if (current?.loading) return undefined;
      const wait = audioListingBackoff.waitFor(deviceId);
      if (wait > 0) {
        const timer = setTimeout(() => setStartupEnded((n) => n + 1), wait);
        return () => clearTimeout(timer);
      }
      ambientBootstrapInFlightRef.current = true;
      void fetchBrowserEntries(deviceId, current?.storage ?? 'SD', current?.path ?? '/', view).finally(() => {
        const after = viewListing(deviceId, view);
        if (after?.loaded) audioListingBackoff.clear(deviceId);
        // Still loading: the listing waits for the device to be idle and is no failure.
        else if (!after?.loading) audioListingBackoff.failed(deviceId);
        endStartup();
      });
      return undefined;
    }
    if (audioState || ambientAudioRefreshDeviceId === deviceId) return undefined;
    // After a failure the next automatic read waits; the wake-up comes with the timer.
    const wait = audioStateBackoff.waitFor(deviceId);
    if (wait > 0) {
      const timer = setTimeout(() => setStartupEnded((n) => n + 1), wait);
      return () => clearTimeout(timer);
    }
    ambientBootstrapInFlightRef.current = true;
    setAmbientAudioRefreshDeviceId(deviceId);
    const descriptor = commandDescriptor(useAppStore.getState().protocolInfo, 'GET_AUDIO_STATE')!;
    sendAndAwaitReply(deviceId, buildCommandText(descriptor, ''), limits)
      .then(
        (reply) => {
          const state = parseAudioState(reply.payload);
          if (!state) throw new Error(`no audio state in the reply: ${reply.payload ?? 'nothing'}`);
          audioStateBackoff.clear(deviceId);
          useDeviceDataStore.getState().setAmbientAudioStateByDevice((old) => ({ ...old, [deviceId]: state }));
        },
      )
      .catch(async (error: unknown) => {
        audioStateBackoff.failed(deviceId);
        await refreshSnapshot();
        console.warn(`[ambient-bootstrap] GET_AUDIO_STATE failed for ${deviceId}:`, errorText(error));
      })
      .finally(() => {
        ambientBootstrapInFlightRef.current = false;
        setAmbientAudioRefreshDeviceId((id) => (id === deviceId ? null : id));
      });
    return undefined;
  }, [
    deviceId,
    showSelected,
    control.canControlTimelineDevice,
    control.isBleRoute,
    control.timelineDeviceActiveCommand,
    showNames,
    bootstrapBusy,
    lookingAtAudio,
    listing,
    view,
    audioState,
    ambientAudioRefreshDeviceId,
    ambientBootstrapInFlightRef,
    fetchBrowserEntries,
    setAmbientAudioRefreshDeviceId,
    startupEnded,
    endStartup,
    limits,
  ]);

  usePendingBrowserFetch(!bootstrapInFlight);

  const clearAudioStartup = useCallback(() => {
    ambientBootstrapInFlightRef.current = false;
  }, [ambientBootstrapInFlightRef]);
  return { clearAudioStartup };
}
