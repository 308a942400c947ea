// The order of firmware version texts, shared by the About tab and the Show
// Editor's update notice.

/** Firmware version texts in the controller's forms: "1.4", "v1.4.0", "2.0.0-beta", "1.2.3+build". */
function versionParts(text: string): number[] {
  const core = text.trim().replace(/^[vV]/, '').split(/[-+]/, 1)[0] ?? '';
  return core.split('.').map((part) => {
    const n = Number.parseInt(part, 10);
    return Number.isNaN(n) ? 0 : n;
  });
}

/** Whether `candidate` is a newer version than `current`; pre-release and build suffixes are ignored. */
export function isNewerVersion(candidate: string | null | undefined, current: string | null | undefined): boolean {
  if (!candidate || !current || !/\d/.test(candidate) || !/\d/.test(current)) return false;
  const a = versionParts(candidate);
  const b = versionParts(current);
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}
