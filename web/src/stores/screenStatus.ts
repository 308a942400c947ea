import { useAppStore } from './appStore';
import { statusShownAt, useStatusPlace } from './statusPlace';

/**
 * The status text when it belongs to the screen the user is on (and the section
 * of it shown), else nothing; with `section`, only the texts of that section.
 */
export function useScreenStatus(section?: string): string {
  const message = useAppStore((s) => s.scanMessage);
  const origin = useAppStore((s) => s.scanMessageOrigin);
  const place = useStatusPlace((s) => s.place);
  const shown = useStatusPlace((s) => (s.section && s.section.screen === s.place.screen ? s.section.name : null));
  if (section !== undefined) return origin?.section === section && statusShownAt(origin, { ...place, section }) ? message : '';
  return statusShownAt(origin, { ...place, section: shown }) ? message : '';
}
