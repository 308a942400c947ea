import { useEffect } from 'react';
import { hideShellTooltip } from '../bridge/native';

/** A dialog takes down the window's tooltip once, when it opens (see hideShellTooltip). */
export function useHideTooltipOnOpen(): void {
  useEffect(() => {
    hideShellTooltip();
  }, []);
}

/**
 * An activated control (a click, or Enter or Space on a focused button) often
 * changes what lies under a resting pointer: a tab opens, a panel replaces
 * another. The window's tooltip of the control would stay over the new view
 * until the pointer moves, so every activation takes it down.
 */
export function useHideTooltipOnActivate(): void {
  useEffect(() => {
    const hide = () => hideShellTooltip();
    document.addEventListener('click', hide, true);
    return () => document.removeEventListener('click', hide, true);
  }, []);
}
