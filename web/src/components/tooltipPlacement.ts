// Where the page's own tooltip goes: under its element, moved left or up as
// far as needed to stay inside the window.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const TOOLTIP_MARGIN = 8;
const GAP = 6;

export function tooltipPlacement(anchor: Box, tip: { width: number; height: number }, view: { width: number; height: number }): { left: number; top: number } {
  const maxLeft = Math.max(TOOLTIP_MARGIN, view.width - tip.width - TOOLTIP_MARGIN);
  const left = Math.min(Math.max(anchor.left, TOOLTIP_MARGIN), maxLeft);
  const below = anchor.top + anchor.height + GAP;
  const fitsBelow = below + tip.height + TOOLTIP_MARGIN <= view.height;
  const top = fitsBelow ? below : Math.max(TOOLTIP_MARGIN, anchor.top - GAP - tip.height);
  return { left, top };
}
