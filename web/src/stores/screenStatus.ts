import { useAppStore } from './appStore';
import { statusShownAt, useStatusPlace } from './statusPlace';

/** The status text when it belongs to the screen the user is on, else nothing. */
export function useScreenStatus(): string {
  const message = useAppStore((s) => s.scanMessage);
  const origin = useAppStore((s) => s.scanMessageOrigin);
  const place = useStatusPlace((s) => s.place);
  return statusShownAt(origin, place) ? message : '';
}
