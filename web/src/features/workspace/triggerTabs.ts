// The trigger tabs the Show Editor shows for the open device: one per trigger
// file in its show cache, no more than the controller has inputs.

import { inputCount, type ControllerConfig, type ShowResponse, type TriggerPolicy } from '../../model';

export interface TriggerTab {
  /** The file's number. */
  id: number;
  name: string;
  filename: string;
  /** The device no longer has the file: the tab stays for the unsaved edits made to it. */
  gone?: boolean;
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

/**
 * The tabs, with the file being edited kept among them when the device no
 * longer has it but unsaved edits do: the edits are the user's, and a Send can
 * still write them back. Without edits the file's tab goes with it.
 */
export function withKeptTab(tabs: TriggerTab[], selectedFile: string, edits: ShowResponse | null, unsaved: boolean): TriggerTab[] {
  const match = TRIGGER_KEY.exec(selectedFile);
  if (!match || !unsaved || tabs.some((tab) => tab.filename === selectedFile)) return tabs;
  const id = Number(match[1]);
  const first = Array.isArray(edits?.shows) ? edits.shows[0] : undefined;
  const name = typeof first?.name === 'string' && first.name !== '' ? first.name : `Trigger ${id}`;
  return [...tabs, { id, name, filename: selectedFile, gone: true }].sort((a, b) => a.id - b.id);
}

export const vanishedTriggerText = (file: string) =>
  `${file} is no longer on the device — your unsaved edits were kept. Send to Device writes it again.`;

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
