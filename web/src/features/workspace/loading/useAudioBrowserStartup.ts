import { useCallback, useEffect, useState } from 'react';
import { sendBleCommand } from '../../../bridge/ble';
import { buildCommandText } from '../../../bridge/commandText';
import { errorText } from '../../../bridge/errors';
import { storeSnapshot } from '../../../audio/deviceNow';
import { emptyListing } from '../../../audio/storage';
import { useAudioBrowser, usePendingBrowserFetch } from '../../../audio/useAudioBrowser';
import { refreshSnapshot } from '../../../app/refreshSnapshot';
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
}

function log(reason: string): void {
  console.debug(`[ambient-bootstrap] waiting: ${reason}`);
}

/** The audio file browser's first listing of the open device, and its audio state, once the user looks at audio. */
export function useAudioBrowserStartup({ shownTab, bootstrapBusy, bootstrapInFlight, control }: AudioStartupInputs) {
  const { selectedShowId, showAmbientDialog, activeManualTestingTab } = useShowEditor();
  const { ambientBootstrapInFlightRef, ambientAudioRefreshDeviceId, setAmbientAudioRefreshDeviceId } = useAmbientBrowser();
  const { fetchBrowserEntries } = useAudioBrowser();
  const deviceId = control.timelineDeviceId;
  const listing = useDeviceDataStore((s) => (deviceId ? s.ambientBrowserByDevice[deviceId] : undefined));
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
    useDeviceDataStore.getState().setAmbientBrowserByDevice((old) => (old[deviceId] ? old : { ...old, [deviceId]: emptyListing('SD', '/') }));
  }, [deviceId, showSelected, listing]);

  const lookingAtAudio = showAmbientDialog || (shownTab === 'manual-testing' && activeManualTestingTab === 'audio');
  useEffect(() => {
    if (!deviceId) return;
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
      return;
    }
    const current = useDeviceDataStore.getState().ambientBrowserByDevice[deviceId];
    if (!current?.loaded) {
      if (current?.loading) return;
      ambientBootstrapInFlightRef.current = true;
      void fetchBrowserEntries(deviceId, current?.storage ?? 'SD', current?.path ?? '/').finally(endStartup);
      return;
    }
    if (audioState || ambientAudioRefreshDeviceId === deviceId) return;
    ambientBootstrapInFlightRef.current = true;
    setAmbientAudioRefreshDeviceId(deviceId);
    const descriptor = commandDescriptor(useAppStore.getState().protocolInfo, 'GET_AUDIO_STATE')!;
    sendBleCommand(deviceId, buildCommandText(descriptor, ''))
      .then(storeSnapshot, async (error: unknown) => {
        await refreshSnapshot();
        console.warn(`[ambient-bootstrap] GET_AUDIO_STATE failed for ${deviceId}:`, errorText(error));
      })
      .finally(() => {
        // Not told as an end: a controller that gives no audio state is not asked again and again.
        ambientBootstrapInFlightRef.current = false;
        setAmbientAudioRefreshDeviceId((id) => (id === deviceId ? null : id));
      });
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
    audioState,
    ambientAudioRefreshDeviceId,
    ambientBootstrapInFlightRef,
    fetchBrowserEntries,
    setAmbientAudioRefreshDeviceId,
    startupEnded,
    endStartup,
  ]);

  usePendingBrowserFetch(!bootstrapInFlight);

  const clearAudioStartup = useCallback(() => {
    ambientBootstrapInFlightRef.current = false;
  }, [ambientBootstrapInFlightRef]);
  return { clearAudioStartup };
}
