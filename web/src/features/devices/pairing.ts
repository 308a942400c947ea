// What the pair dialog tells the user to do, by firmware variant, and how the
// native side's refusals are told apart.

import {
  FIRMWARE_VARIANT_BRAVA,
  FIRMWARE_VARIANT_LUMO,
  FIRMWARE_VARIANT_TORVI,
  FIRMWARE_VARIANT_VARLO,
} from '../../bridge/models';

export interface PairingInstruction {
  instruction: string;
  caution: string | null;
}

const KEYPAD = 'Hold Record + Output 1 on the keypad together for 5 seconds.';

export const PAIRING_INSTRUCTIONS: Readonly<Record<string, PairingInstruction>> = {
  [FIRMWARE_VARIANT_BRAVA]: { instruction: KEYPAD, caution: null },
  [FIRMWARE_VARIANT_TORVI]: { instruction: KEYPAD, caution: null },
  [FIRMWARE_VARIANT_LUMO]: {
    instruction:
      'Hold Record + Output 1 together for 5 seconds. On some Lumo controllers that button is labelled "Trigger" rather than "Output".',
    caution: null,
  },
  [FIRMWARE_VARIANT_VARLO]: {
    instruction: 'Hold the reset button for 5 seconds \u2014 until the light turns magenta, then let go.',
    caution:
      "Don't hold it for 30 seconds \u2014 that's a full factory reset and will erase the device's settings.",
  },
};

export const DEFAULT_PAIRING_INSTRUCTION: PairingInstruction = {
  instruction:
    'Put the device into pairing mode \u2014 on most models, hold Record and Output 1 together for 5 seconds. That button is labelled "Trigger" on some controllers.',
  caution: null,
};

export function pairingInstruction(variant: string | undefined): PairingInstruction {
  return (variant && PAIRING_INSTRUCTIONS[variant]) || DEFAULT_PAIRING_INSTRUCTION;
}

export const FIRMWARE_UPDATE_REQUIRED = 'FIRMWARE_UPDATE_REQUIRED:';
export const APP_UPDATE_REQUIRED = 'APP_UPDATE_REQUIRED:';

export type Refusal = { kind: 'firmware'; reason: string } | { kind: 'other'; text: string };

/** A firmware refusal carries its reason; an app-update refusal shows only the text after its prefix. */
export function classifyRefusal(text: string): Refusal {
  if (text.startsWith(FIRMWARE_UPDATE_REQUIRED)) {
    return { kind: 'firmware', reason: text.slice(FIRMWARE_UPDATE_REQUIRED.length).trim() };
  }
  if (text.startsWith(APP_UPDATE_REQUIRED)) return { kind: 'other', text: text.slice(APP_UPDATE_REQUIRED.length).trim() };
  return { kind: 'other', text };
}

/** The device refused because it was not in pairing mode; the dialog stays as it was, so the status line says why. */
export const notPairableText = (name: string) => `${name} is not in pairing mode \u2014 hold its pairing button and try again.`;

export const STORE_FULL_TEXT =
  'This device is already paired with the maximum number of computers. Remove one from the device, or factory reset it, then try again.';
