// Model words and the names derived from them: firmware variants, firmware file
// names, card pictures, output numbers.

export const FIRMWARE_VARIANT_BRAVA = 'zelvo-v2-esp32s3-secure';
export const FIRMWARE_VARIANT_TORVI = 'zelvo-torvi-esp32s3';
export const FIRMWARE_VARIANT_VARLO = 'zelvo-v2-esp32s3-varlo';
export const FIRMWARE_VARIANT_LUMO = 'zelvo-lumo-mp3';

// Tested in order: a name such as "Zelvo-Varlo-01" carries the product word as
// well, so the specific models come before the flagship.
const VARIANT_RULES: ReadonlyArray<readonly [ReadonlyArray<string>, string]> = [
  [['varlo', 'zvv'], FIRMWARE_VARIANT_VARLO],
  [['torvi', 'zvt'], FIRMWARE_VARIANT_TORVI],
  [['lumo', 'zvl'], FIRMWARE_VARIANT_LUMO],
  [['brava', 'zvb', 'zelvo'], FIRMWARE_VARIANT_BRAVA],
];

/** The firmware variant for a reported model text or, failing that, a device name. */
export function firmwareVariantForModel(modelOrName: string | null | undefined): string | undefined {
  const text = (modelOrName ?? '').toLowerCase();
  for (const [words, variant] of VARIANT_RULES) {
    if (words.some((word) => text.includes(word))) return variant;
  }
  return undefined;
}

export function firmwareFileName(variant: string, version: string): string {
  const base = variant.startsWith('zelvo-') ? variant : `zelvo-${variant}`;
  return `${base}-v${version}.bin`;
}

export const CARD_IMAGE_DEFAULT = '/zelvo-hubra.png';
export const CARD_IMAGE_VARLO = '/zelvo-varlo.png';
export const CARD_IMAGE_LUMO = '/lumo.png';
export const DEMO_PANEL_IMAGE = '/zelvo-brava-panel.png';

/** The card picture of a device, by its model text or name (root-relative path). */
export function deviceCardImage(modelOrName: string | null | undefined): string {
  const text = (modelOrName ?? '').toLowerCase();
  if (text.includes('varlo')) return CARD_IMAGE_VARLO;
  if (text.includes('lumo') || text.includes('zvl')) return CARD_IMAGE_LUMO;
  return CARD_IMAGE_DEFAULT;
}

/** "output-3" and "Output3" both give "3"; an id with nothing after the word stays as it is. */
export function outputNumber(outputId: string): string {
  const rest = outputId.replace(/^output-?/i, '');
  return rest === '' ? outputId : rest;
}
