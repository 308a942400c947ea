// The demo controller's files as it starts: what a real controller of its kind
// would hold, in the JSON form it writes them.

import { DEMO_DEVICE_NAME, DEMO_SERIAL } from '../bridge/demoHook';

export const DEMO_OUTPUT_COUNT = 8;
export const DEMO_COMPANY = 'Zelvo Demo Props Workshop';

const system = {
  model: 'zelvo-brava-sense',
  serial: DEMO_SERIAL,
  serial_number: DEMO_SERIAL,
  firmware: '2.4.1',
  hw_variant: 'zelvo-brava',
  company: DEMO_COMPANY,
  timezone: 'UTC',
};

const outputIds = Array.from({ length: DEMO_OUTPUT_COUNT }, (_, i) => String(i + 1));

const controller = {
  id: 'controller-zelvo-brava-sense',
  firmware: '2.4.1',
  wifi: 'enabled',
  bluetooth: 'enabled',
  memory: { flash: '16', psram: '8', extflash: '32' },
  modules: { rtc: true, lora: true },
  peripherals: {
    outputs: outputIds.map((id) => ({ id, type: 'switching', sensing: { model: 'VND5E160AJTR-E' } })),
    // The controller's own spelling of the key.
    intputs: [{ id: 'input1' }, { id: 'input2' }],
    audio: [
      { id: 'audio1', power: '65' },
      { id: 'headphones', power: '3' },
    ],
    dmx: { channels: 512 },
  },
  name: DEMO_DEVICE_NAME,
};

const show = {
  shows: [
    {
      id: 0,
      name: 'Ambient',
      duration: null,
      isEnabled: true,
      triggerType: 'manual',
      scheduleTime: null,
      outputs: [],
      sounds: {
        ambient: { enabled: true, file: null, mode: 'loop', volume: 45 },
        trigger: { enabled: false, file: null, volume: 70 },
      },
    },
  ],
};

type Span = readonly [start: number, duration: number];

// Per output 1–8, the spans (seconds) of each trigger program.
const TRIGGER1: readonly Span[][] = [
  [[0.5, 1.2], [6, 0.6], [13, 2]],
  [[1.2, 1.2], [7, 0.6], [13, 2]],
  [[1.9, 1.2], [6, 0.6], [13, 2]],
  [[2.6, 1.2], [7, 0.6], [13, 2]],
  [[3.3, 1.2], [8, 1.5], [13, 2]],
  [[4, 1.2], [9.8, 0.4], [13, 2]],
  [[4.7, 1.2], [10.6, 0.4], [13, 2]],
  [[5.4, 1.2], [11.4, 1.2], [13, 2]],
];
const TRIGGER2: readonly Span[][] = [
  [[0, 0.4]],
  [[0.3, 1.8]],
  [[0.6, 0.2], [1.1, 0.2], [1.6, 0.2]],
  [[0.85, 0.2], [1.35, 0.2], [1.85, 0.2]],
  [[2.2, 2.6]],
  [[2.4, 0.3]],
  [[2.4, 0.3]],
  [[3, 1.8]],
];

function triggerFile(id: number, durationMs: string, spans: readonly Span[][], nextSequence: () => string) {
  return {
    enabled: true,
    cooldown_ms: 0,
    triggers: [
      {
        id,
        name: `Trigger${id}`,
        isEnabled: true,
        triggerType: 'manual',
        duration: durationMs,
        showDuration: durationMs,
        scheduleTime: null,
        preDelay: '0',
        postDelay: '0',
        outputs: spans.map((outputSpans, i) => ({
          outputId: `output-${i + 1}`,
          name: '',
          enabled: true,
          programStart: null,
          programEnd: null,
          activationSequences: outputSpans.map(([start, duration]) => ({ id: nextSequence(), start, duration })),
        })),
        sounds: { trigger: { enabled: false, file: null, volume: 70 } },
      },
    ],
  };
}

/** The five files, name to text, in the order they were first stored. */
export function initialDemoFiles(): Map<string, string> {
  let k = 0;
  const nextSequence = () => `demo-seq-${++k}`;
  const trigger1 = triggerFile(1, '16000', TRIGGER1, nextSequence);
  const trigger2 = triggerFile(2, '6000', TRIGGER2, nextSequence);
  return new Map([
    ['system.json', JSON.stringify(system)],
    ['controller.json', JSON.stringify(controller)],
    ['show.json', JSON.stringify(show)],
    ['trigger1.json', JSON.stringify(trigger1)],
    ['trigger2.json', JSON.stringify(trigger2)],
  ]);
}

// In kibibytes, as the controllers report it, so the Storage and About tabs read it as they read theirs.
export const DEMO_STORAGE = { spiffs: { total_kb: 1024, used_kb: 94, free_kb: 930 }, sdcard: { mounted: false } };

export const DEMO_BUILD_INFO = {
  version: '2.4.1',
  build: 'demo',
  git: 'demo0000',
  channel: 'stable',
  ota_slot: 'app0',
  image_state: 'valid',
  rollback: false,
  hw_variant: 'zelvo-brava',
  nvs_hw_variant: 'zelvo-brava',
};

export const DEMO_DIAGNOSTICS = { wifi_rssi: -52, uptime_s: 4812, heap_free: 214400, psram_free: 7954432, temperature_c: 38.5 };

export const DEMO_OUTPUT_AMPERAGE = { amperage: Array.from({ length: DEMO_OUTPUT_COUNT }, () => 0), faults: [], fault_seq: 0, boot: 1 };
