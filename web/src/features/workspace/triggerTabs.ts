// The trigger tabs the Show Editor shows for the open device: one per trigger
// file in its show cache, no more than the controller has inputs.

import { inputCount, type ControllerConfig, type ShowResponse, type TriggerPolicy } from '../../model';

export interface TriggerTab {
  /** The file's number. */
  id: number;
  name: string;
  filename: string;
}

const TRIGGER_KEY = /^trigger-?(\d+)\.json$/i;

export function triggerTabsOf(
  showCache: Readonly<Record<string, ShowResponse>> | undefined,
  controller: ControllerConfig | undefined,
): TriggerTab[] {
  const tabs: TriggerTab[] = [];
  for (const [filename, document] of Object.entries(showCache ?? {})) {
    const match = TRIGGER_KEY.exec(filename);
    if (!match) continue;
    const id = Number(match[1]);
    const first = Array.isArray(document?.shows) ? document.shows[0] : undefined;
    const name = typeof first?.name === 'string' && first.name !== '' ? first.name : `Trigger ${id}`;
    tabs.push({ id, name, filename });
  }
  tabs.sort((a, b) => a.id - b.id);
  const inputs = controller ? inputCount(controller.peripherals) : undefined;
  return inputs === undefined ? tabs : tabs.slice(0, Math.max(inputs, 1));
}

export interface ActiveTriggerTab {
  activeTab: TriggerTab | null;
  activeTabOutputsLabel: string;
  activeRouteEntry: TriggerPolicy | null;
}

export function activeTriggerTab(
  tabs: readonly TriggerTab[],
  activeInputTab: number,
  editorResponse: ShowResponse | null,
): ActiveTriggerTab {
  const activeTab = tabs[activeInputTab] ?? null;
  return {
    activeTab,
    activeTabOutputsLabel: activeTab?.name ?? `Trigger ${activeInputTab + 1}`,
    activeRouteEntry: activeTab ? (editorResponse?.policy ?? null) : null,
  };
}
