import { useEffect } from 'react';
import { hideShellTooltip } from '../bridge/native';

/** A dialog takes down the window's tooltip once, when it opens (see hideShellTooltip). */
export function useHideTooltipOnOpen(): void {
  useEffect(() => {
    hideShellTooltip();
  }, []);
}
