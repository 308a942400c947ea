import type { AppCapabilities, BleCommandDescriptor, BleProtocolInfo, BleScanSnapshot } from '../bridge/types';

export { DEMO_DEVICE_ID, DEMO_DEVICE_NAME } from '../bridge/demoHook';

export const INITIAL_SCAN_MESSAGE = 'BLE idle.';

// Shown until the native side answers at start-up.
export const DEFAULT_CAPABILITIES: AppCapabilities = {
  appName: 'Zelvo Control Voduro',
  appVersion: '0.1.0',
  transports: [
    {
      kind: 'ble',
      label: 'Bluetooth LE',
      ready: true,
      phase: 'loading',
      summary: 'Waiting for the desktop backend to report its transports.',
    },
    {
      kind: 'http',
      label: 'Web API',
      ready: false,
      phase: 'loading',
      summary: 'Waiting for the desktop backend to report its transports.',
    },
  ],
  nextMilestone: 'Waiting for the desktop backend.',
};

export const INITIAL_SNAPSHOT: BleScanSnapshot = {
  isScanning: false,
  transportReady: false,
  scanRequestCount: 0,
  pendingSessionCount: 0,
  lastEvent: 'BLE status has not been loaded yet.',
  discoveredDevices: [],
};

const PAIRING = 'Pairing and system';
const SHOW = 'Show and program';
const FILES = 'Files and media';
const MANUAL = 'Manual control';
const DMX = 'DMX';
const OTA = 'OTA';
const CLOCK = 'Real-time clock';

function legacy(name: string, category: string, payloadShape: string, chunkedResponse = false): BleCommandDescriptor {
  return { name, category, payloadShape, chunkedResponse };
}

// The legacy text protocol, used until the native catalogue arrives; only its
// command list is read.
export const DEFAULT_PROTOCOL_INFO: BleProtocolInfo = {
  serviceUuid: '12345678-1234-1234-1234-123456789abc',
  characteristics: [
    { name: 'command', uuid: '87654321-4321-4321-4321-cba987654321', role: 'write' },
    { name: 'data', uuid: '11111111-2222-3333-4444-555555555555', role: 'notify' },
    { name: 'status', uuid: 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee', role: 'notify' },
  ],
  commands: [
  legacy('PAIR', PAIRING, 'COMMAND:PIN'),
  legacy('GET_WIFI', PAIRING, 'COMMAND'),
  legacy('GET_WIFI_STATUS', PAIRING, 'COMMAND'),
  legacy('GET_SYSTEM', PAIRING, 'COMMAND', true),
  legacy('GET_CONTROLLER', PAIRING, 'COMMAND', true),
  legacy('GET_SHOW', SHOW, 'COMMAND', true),
  legacy('SET_WIFI', PAIRING, 'COMMAND:JSON'),
  legacy('CLOUD_STATUS', PAIRING, 'COMMAND'),
  legacy('REBOOT', PAIRING, 'COMMAND'),
  legacy('SET_SHOW', SHOW, 'COMMAND:<filename>:<json>'),
  legacy('CHANGE_PIN', PAIRING, 'COMMAND:VALUE'),
  legacy('SET_NAME', PAIRING, 'COMMAND:VALUE'),
  legacy('GET_STORAGE', PAIRING, 'COMMAND'),
  legacy('PROG_LIST', SHOW, 'COMMAND'),
  legacy('PROG_UPLOAD', SHOW, 'COMMAND:JSON'),
  legacy('PROG_DELETE', FILES, 'COMMAND:VALUE'),
  legacy('PROG_TOGGLE', FILES, 'COMMAND:VALUE'),
  legacy('PROG_STATUS', SHOW, 'COMMAND'),
  legacy('STOP_ALL', MANUAL, 'COMMAND'),
  legacy('OUTPUT_ON', MANUAL, 'COMMAND:VALUE'),
  legacy('OUTPUT_OFF', MANUAL, 'COMMAND:VALUE'),
  legacy('OUTPUT_PULSE', MANUAL, 'COMMAND:VALUE:VALUE'),
  legacy('RUN_TRIGGER', MANUAL, 'COMMAND:VALUE'),
  legacy('AMP_MODE', MANUAL, 'COMMAND:VALUE'),
  legacy('LIST_FILES', FILES, 'COMMAND:JSON', true),
  legacy('SELECT_FILE', FILES, 'COMMAND:JSON'),
  legacy('PLAY_AUDIO', FILES, 'COMMAND:JSON'),
  legacy('STOP_AUDIO', FILES, 'COMMAND'),
  legacy('SET_VOLUME', MANUAL, 'COMMAND:VALUE'),
  legacy('SET_BASS', MANUAL, 'COMMAND:VALUE'),
  legacy('SET_TREBLE', MANUAL, 'COMMAND:VALUE'),
  legacy('GET_VOLUME', MANUAL, 'COMMAND'),
  legacy('GET_AUDIO_STATE', MANUAL, 'COMMAND'),
  legacy('GET_TRIGGER', SHOW, 'COMMAND or COMMAND:FILENAME', true),
  legacy('SET_TRIGGER', SHOW, 'COMMAND:JSON'),
  legacy('SAVE_FILE', SHOW, 'COMMAND:<filename>:<json>'),
  legacy('DMX_COLOR', DMX, 'COMMAND:VALUE'),
  legacy('DMX_DIM', DMX, 'COMMAND:VALUE'),
  legacy('DMX_STROBE', DMX, 'COMMAND:VALUE'),
  legacy('DMX_FADE', DMX, 'COMMAND:VALUE'),
  legacy('DMX_FX_OFF', DMX, 'COMMAND'),
  legacy('OTA_BEGIN', OTA, 'COMMAND:VALUE'),
  legacy('OTA_FROM_SD', OTA, 'COMMAND'),
  legacy('GET_TIME', CLOCK, 'COMMAND'),
  legacy('SET_TIME', CLOCK, 'COMMAND:VALUE'),
  legacy('WRITE_FILE', FILES, 'COMMAND:<filename>:<json>'),
  legacy('READ_FILE', FILES, 'COMMAND:VALUE', true),
  ],
  statuses: [],
  chunkedResponses: ['GET_SYSTEM', 'GET_CONTROLLER', 'GET_SHOW', 'LIST_FILES', 'GET_TRIGGER', 'READ_FILE'],
  completionMarkers: [],
  commandFormat: 'COMMAND or COMMAND:ARGUMENTS, written as text to the command characteristic.',
  pairingFlow: [],
  sessionNotes: ['Replies arrive as notifications on the data and status characteristics.'],
};

// For screens whose command is missing from the loaded catalogue.
export const FALLBACK_COMMANDS: Readonly<Record<string, BleCommandDescriptor>> = {
  RUN_TRIGGER: legacy('RUN_TRIGGER', MANUAL, 'COMMAND:VALUE'),
  STOP_ALL: legacy('STOP_ALL', MANUAL, 'COMMAND'),
  GET_STORAGE: legacy('GET_STORAGE', PAIRING, 'COMMAND'),
  LIST_FILES: legacy('LIST_FILES', FILES, 'COMMAND:JSON', true),
  SET_VOLUME: legacy('SET_VOLUME', MANUAL, 'COMMAND:VALUE'),
  SET_BASS: legacy('SET_BASS', MANUAL, 'COMMAND:VALUE'),
  SET_TREBLE: legacy('SET_TREBLE', MANUAL, 'COMMAND:VALUE'),
  SET_I2S_GAIN: legacy('SET_I2S_GAIN', MANUAL, 'COMMAND:VALUE'),
  GET_AUDIO_STATE: legacy('GET_AUDIO_STATE', MANUAL, 'COMMAND'),
};

/** The catalogue's descriptor of a command, else the fallback one. */
export function commandDescriptor(info: BleProtocolInfo, name: string): BleCommandDescriptor | undefined {
  return info.commands.find((command) => command.name === name) ?? FALLBACK_COMMANDS[name];
}

// Timeline geometry shared by the show editor's pieces.
export const ZOOM_LEVELS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4] as const;
export const DEFAULT_ZOOM_INDEX = 2;
export { MIN_CLIP_DURATION } from '../model/clips';
export const DEFAULT_CLIP_DURATION = 1;
export const TIMELINE_LABEL_WIDTH = 180;
export const TIMELINE_TRACK_MIN = 320;

export const SELECTABLE_ROUTES = ['ble', 'wifi'] as const;
export type SelectableRoute = (typeof SELECTABLE_ROUTES)[number];

export const ENABLED_WORKSPACE_TABS = [
  'show-editor',
  'manual-testing',
  'demo',
  'wifi-settings',
  'storage',
  'about',
] as const;
export type WorkspaceTab = (typeof ENABLED_WORKSPACE_TABS)[number];
/** The Show Editor's tab: where a device's file and show work reports when the user is elsewhere. */
export const SHOW_EDITOR_SCREEN: WorkspaceTab = 'show-editor';
