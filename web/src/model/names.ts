// File names and the labels the workspace shows for them.

const stripLeadingSlashes = (name: string) => name.replace(/^\/+/, '');
const stripJson = (name: string) => name.replace(/\.json$/, '');
const TRIGGER_FILE = /^trigger-?(\d+)$/i;

/** The cache key of a show file: trimmed, without leading slashes; "show.json" when empty. */
export function showFileName(name: string | null | undefined): string {
  const trimmed = stripLeadingSlashes((name ?? '').trim());
  return trimmed === '' ? 'show.json' : trimmed;
}

/** The proposed name of a show file on the computer. */
export function localShowFileName(name: string | null | undefined): string {
  const base = (name ?? '').trim().replace(/\.(json|zvs|zelvoshow)$/i, '');
  return `${base === '' ? 'show' : base}.zvs`;
}

/** "Ambient" for show.json, "Trigger<N>" for trigger files. */
export function programLabel(fileName: string | null | undefined): string {
  if (!fileName) return '';
  const base = stripJson(stripLeadingSlashes(fileName));
  if (base.toLowerCase() === 'show') return 'Ambient';
  const trigger = TRIGGER_FILE.exec(base);
  return trigger ? `Trigger${trigger[1]}` : base;
}

export function loadingLabel(fileName: string): string {
  const base = stripJson(stripLeadingSlashes(fileName)).toLowerCase();
  if (base === 'show') return 'Getting Show Settings';
  if (base === 'controller') return 'Getting Controller Settings';
  if (base === 'trigger') return 'Getting Trigger Settings';
  const trigger = TRIGGER_FILE.exec(base);
  return trigger ? `Getting Trigger ${trigger[1]}` : fileName;
}

export function outputLabel(name: string | null | undefined, index: number): string {
  const trimmed = (name ?? '').trim();
  return trimmed === '' ? `Output ${index + 1}` : trimmed;
}

/** Trigger input numbers count from 1; the index from 0. */
export function triggerIndexFromInput(value: unknown): number | undefined {
  if (value === undefined || value === null || value === '') return undefined;
  const number = typeof value === 'number' ? value : Number(value);
  if (!Number.isInteger(number)) return undefined;
  return number - 1 >= 0 ? number - 1 : undefined;
}
