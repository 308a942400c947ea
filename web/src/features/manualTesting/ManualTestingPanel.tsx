import { useEffect, useMemo } from 'react';
import { LeftOnNotice } from './LeftOnNotice';
import { isRecord } from '../../model/json';
import type { ControllerConfig } from '../../model/types';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import { useShownDeviceData } from '../../stores/frozenFiles';
import { AudioPanel } from './AudioPanel';
import { DmxLivePanel } from './DmxLivePanel';
import { LedStripPanel } from './LedStripPanel';
import { MotorPanel } from './MotorPanel';
import { OutputsPanel } from './OutputsPanel';
import { manualOutputs, shownSubTab, subTabAvailability, type ManualSubTab } from './manualLogic';
import { useManualTestingState } from './useManualTestingState';
import './manualTesting.css';
import { useScreenStatus } from '../../stores/screenStatus';
import { useStatusSection } from '../../stores/statusPlace';

const TABS: ReadonlyArray<{ id: ManualSubTab; label: string }> = [
  { id: 'outputs', label: 'Output Controls' },
  { id: 'audio', label: 'Audio Controls' },
  { id: 'led', label: 'LED Strip' },
  { id: 'dmx', label: 'DMX' },
  { id: 'motor', label: 'Motor' },
];

/** The open device's controller configuration as it sent it, else as it was read. */
function useOpenController(deviceId: string | null): ControllerConfig | null {
  // A reload's copy while the files are read again: the outputs stay in reach to be switched off.
  const payload = useShownDeviceData((s) => (deviceId ? s.controllerPayloadByDevice[deviceId] : undefined));
  const parsed = useShownDeviceData((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  return useMemo(() => (payload && isRecord(payload.peripherals) ? (payload as unknown as ControllerConfig) : (parsed ?? null)), [payload, parsed]);
}

export function ManualTestingPanel() {
  const { timelineDeviceId: deviceId, activeManualTestingTab, setActiveManualTestingTab } = useShowEditor();
  const controller = useOpenController(deviceId);
  const buildInfo = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined));
  const listing = useDeviceDataStore((s) => (deviceId ? s.browserByView[deviceId]?.manual : undefined));
  const state = useManualTestingState(listing?.storage ?? null);
  const status = useScreenStatus();
  const { canControlTimelineDevice } = state.control;

  const available = subTabAvailability(controller, buildInfo);
  const active = shownSubTab(activeManualTestingTab, available);
  // Each sub-tab says its own: Audio Controls' listing is no news on Output Controls.
  useStatusSection('manual-testing', active);
  useEffect(() => {
    if (active !== activeManualTestingTab) setActiveManualTestingTab(active);
  }, [active, activeManualTestingTab, setActiveManualTestingTab]);

  const outputs = useMemo(() => manualOutputs(controller), [controller]);
  const tabs = TABS.filter((tab) => tab.id === 'outputs' || tab.id === 'audio' || available[tab.id as keyof typeof available]);

  return (
    <section className="manual-testing" aria-labelledby="manual-testing-title">
      <header className="mt-header">
        <h2 id="manual-testing-title">Manual Testing</h2>
        <p className="muted">Send BLE commands directly to the device.</p>
      </header>
      <p className="mt-status" aria-live="polite">
        {status}
      </p>
      {deviceId ? <LeftOnNotice deviceId={deviceId} uncontrolled={!canControlTimelineDevice} /> : null}
      {!deviceId || !canControlTimelineDevice ? (
        <p className="mt-empty">Connect to a device to enable manual testing.</p>
      ) : (
        <>
          <div className="mt-subtabs" role="tablist" aria-label="Manual testing sections">
            {tabs.map((tab) => (
              <button
                key={tab.id}
                type="button"
                role="tab"
                id={`mt-tab-${tab.id}`}
                aria-selected={active === tab.id}
                aria-controls="mt-subtab-panel"
                className={active === tab.id ? 'active' : undefined}
                onClick={() => setActiveManualTestingTab(tab.id)}
              >
                {tab.label}
              </button>
            ))}
          </div>
          <div className="mt-body" role="tabpanel" id="mt-subtab-panel" aria-labelledby={`mt-tab-${active}`}>
            {active === 'outputs' ? <OutputsPanel deviceId={deviceId} outputs={outputs} state={state} /> : null}
            {active === 'audio' ? <AudioPanel deviceId={deviceId} controller={controller} state={state} /> : null}
            {active === 'led' ? <LedStripPanel /> : null}
            {active === 'dmx' ? <DmxLivePanel /> : null}
            {active === 'motor' ? <MotorPanel /> : null}
          </div>
        </>
      )}
    </section>
  );
}
