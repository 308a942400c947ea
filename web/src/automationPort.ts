// What the end-to-end tests reach of the page while WebDriver drives it: the
// page keeps its modules to itself, and the web view's own file chooser cannot
// be answered from WebDriver, so the tests pick files for the page's file
// inputs, read the local player's elements and speak to the demo controller
// through this.
// It exists only when the web view is under automation, which the application
// allows only when started for it.

import { lanSendCommand } from './bridge/commands';
import { DEMO_LAN_ADDRESS } from './bridge/demoHook';
import { localAudioPlayer, type AudioChannel } from './audio/localAudioPlayer';
import { loadLocalMusicFolder } from './audio/localFolder';
import { DEMO_DEVICE_ID } from './stores/constants';
import { liveOutputOf, useLiveOutputStore } from './stores/liveOutputStore';
import { useLocalMusicFolderStore } from './stores/localMusicFolderStore';
import { useAppStore } from './stores/appStore';
import { useDeviceDataStore } from './stores/deviceDataStore';
import { useLanStore } from './stores/lanStore';
import { useRouteStore } from './stores/routeStore';
import { countStoreWrites, wakeupCounts } from './wakeupCounter';

export interface AutomationFile {
  /** The path inside the picked folder, the folder's own name first. */
  relativePath: string;
  base64: string;
  type?: string;
}

function pickedFile({ relativePath, base64, type }: AutomationFile): File {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const file = new File([bytes], relativePath.split('/').pop() ?? relativePath, { type: type ?? 'audio/mpeg' });
  Object.defineProperty(file, 'webkitRelativePath', { value: relativePath });
  return file;
}

function pickFiles(selector: string, files: AutomationFile[]): boolean {
  const input = document.querySelector<HTMLInputElement>(selector);
  if (!input || input.type !== 'file') return false;
  Object.defineProperty(input, 'files', { value: files.map(pickedFile), configurable: true });
  input.dispatchEvent(new Event('change', { bubbles: true }));
  delete (input as { files?: unknown }).files;
  return true;
}

function channelState(channel: AudioChannel) {
  const element = localAudioPlayer.element(channel);
  return {
    src: element.currentSrc || element.src,
    paused: element.paused,
    ended: element.ended,
    currentTime: element.currentTime,
    readyState: element.readyState,
    volume: element.volume,
    loop: element.loop,
    error: element.error ? element.error.code : null,
  };
}

export function installAutomationPort(): void {
  countStoreWrites({
    app: useAppStore,
    deviceData: useDeviceDataStore,
    lan: useLanStore,
    route: useRouteStore,
    liveOutput: useLiveOutputStore,
  });
  const port = {
    /** What woke the page since the last reset, by cause (see wakeupCounter). */
    wakeups(reset = false) {
      return wakeupCounts({ reset });
    },
    loadLocalMusicFolder(files: AutomationFile[]) {
      loadLocalMusicFolder(files.map(pickedFile));
      const { folder, trackCount } = useLocalMusicFolderStore.getState();
      return { folder, trackCount };
    },
    /**
     * Answers the page's folder chooser with these files, as if the user had
     * picked their folder: the chooser's own change handler takes them.
     */
    pickLocalFolder(files: AutomationFile[]) {
      return pickFiles('input[data-local-folder-input]', files);
    },
    /** Answers the file chooser of the page's input at this selector with these files. */
    pickFiles(selector: string, files: AutomationFile[]) {
      return pickFiles(selector, files);
    },
    /** One LAN command to the demo controller. */
    demo(command: string, args: Record<string, unknown> = {}) {
      return lanSendCommand(DEMO_LAN_ADDRESS, null, 'demo', command, args);
    },
    /** The outputs the demo controller has on now. */
    demoLiveOutputs() {
      return liveOutputOf(useLiveOutputStore.getState().byDevice, DEMO_DEVICE_ID).active;
    },
    audio() {
      return { ambient: channelState('ambient'), trigger: channelState('trigger') };
    },
  };
  Object.defineProperty(window, '__zelvoAutomation', { value: Object.freeze(port) });
}
