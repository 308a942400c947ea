// The picture the Demo Device tab draws of the simulated panel, worked out
// from the live output state so that the drawing only places it.

import { outputLabel, programLabel, switchedOutputs, type ControllerConfig, type ShowResponse, type TimelineShow } from '../../model';
import type { LiveOutputState } from '../../stores/liveOutputStore';

export const PANEL_PICTURE = '/zelvo-brava-panel.png';
export const PANEL_ASPECT = '1591 / 989';

export interface Lamp {
  x: number;
  y: number;
  radius: number;
}

/** Output lamps 1–8, in percent of the picture (x of the width, y of the height, radius of the width). */
export const OUTPUT_LAMPS: readonly Lamp[] = [
  { x: 37.03, y: 65.75, radius: 1.41 },
  { x: 46.91, y: 65.75, radius: 1.41 },
  { x: 56.64, y: 65.75, radius: 1.41 },
  { x: 66.75, y: 65.75, radius: 1.41 },
  { x: 37.03, y: 52.59, radius: 1.41 },
  { x: 46.91, y: 52.59, radius: 1.41 },
  { x: 56.64, y: 52.59, radius: 1.41 },
  { x: 66.75, y: 52.59, radius: 1.41 },
];
export const PLAY_LAMP: Lamp = { x: 30.84, y: 65.72, radius: 1.23 };
export const STATUS_LAMPS: readonly Lamp[] = [
  { x: 26.34, y: 37.87, radius: 0.9 },
  { x: 26.35, y: 47.61, radius: 0.9 },
];

export interface OutputLampState {
  number: number;
  outputId: string;
  name: string;
  on: boolean;
}

export interface DemoPanelPicture {
  outputs: OutputLampState[];
  running: boolean;
  /** The play lamp's trigger class ("t1", "t2", …), or null. */
  playClass: string | null;
  ambient: boolean;
  programText: string;
  timeText: string;
  /** 0–1. */
  progress: number;
  ariaLabel: string;
}

const TRIGGER_PROGRAM = /^\/*trigger-?(\d+)\.json$/i;

/** The show the panel names outputs from: the selected file's first show, trigger1.json's for show.json. */
export function panelShow(showCache: Readonly<Record<string, ShowResponse>> | undefined, selectedFile: string): TimelineShow | undefined {
  const file = selectedFile === 'show.json' ? 'trigger1.json' : selectedFile;
  return showCache?.[file]?.shows?.[0];
}

/** The number of output lamps: the controller's switched outputs, at most the eight of the picture. */
export function lampCount(controller: ControllerConfig | undefined): number {
  return Math.min(OUTPUT_LAMPS.length, switchedOutputs(controller?.peripherals).length);
}

export function demoPanelPicture(live: LiveOutputState, count: number, show: TimelineShow | undefined): DemoPanelPicture {
  const running = live.position !== null;
  const outputs: OutputLampState[] = [];
  for (let i = 0; i < count; i += 1) {
    const outputId = `output-${i + 1}`;
    outputs.push({ number: i + 1, outputId, name: outputLabel(show?.outputs?.[i]?.name, i), on: live.active.includes(outputId) });
  }
  const trigger = live.program ? TRIGGER_PROGRAM.exec(live.program) : null;
  const programText = running ? programLabel(live.program) : '';
  const position = live.position ?? 0;
  const timeText = running
    ? `${position.toFixed(1)}s${live.duration !== null ? ` / ${live.duration.toFixed(1)}s` : ''}`
    : '';
  const progress = running && live.duration !== null && live.duration > 0 ? Math.min(1, position / live.duration) : 0;
  const lit = outputs.filter((output) => output.on).map((output) => output.name);
  const state = running ? `running ${programText}; firing ${lit.length > 0 ? lit.join(', ') : 'nothing'}` : 'idle';
  return {
    outputs,
    running,
    playClass: running && trigger ? `t${trigger[1]}` : null,
    ambient: live.ambient,
    programText,
    timeText,
    progress,
    ariaLabel: `Zelvo Brava panel — ${state}${live.ambient ? '; ambient playing' : ''}`,
  };
}

/** The note under the demo's audio rows about loading a whole folder. */
export function localFolderNote(folder: string | null, trackCount: number): string {
  if (!folder) return 'You can also load a whole folder: open the Ambient Audio or Trigger Audio dialog and set storage to Local Computer.';
  const tracks = `${trackCount} track${trackCount === 1 ? '' : 's'}`;
  return `Or browse the folder "${folder}" (${tracks}) from the Ambient Audio / Trigger Audio dialogs with storage set to Local Computer.`;
}
