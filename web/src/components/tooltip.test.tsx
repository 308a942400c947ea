import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TooltipLayer } from './TooltipLayer';
import { tooltipPlacement } from './tooltipPlacement';

describe('tooltip placement', () => {
  const view = { width: 1000, height: 600 };
  const tip = { width: 200, height: 30 };
  it.each([
    ['under its element', { left: 100, top: 50, width: 80, height: 20 }, { left: 100, top: 76 }],
    ['moved left at the right edge (Reboot)', { left: 940, top: 50, width: 60, height: 20 }, { left: 792, top: 76 }],
    ['kept off the left edge', { left: -20, top: 50, width: 60, height: 20 }, { left: 8, top: 76 }],
    ['above its element at the bottom edge', { left: 100, top: 570, width: 60, height: 20 }, { left: 100, top: 534 }],
  ])('%s', (_case, anchor, place) => {
    expect(tooltipPlacement(anchor, tip, view)).toEqual(place);
  });
});

describe('the tooltip layer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('shows the title after the delay instead of the web view, and gives it back on leaving', () => {
    render(
      <>
        <button type="button" title="Send REBOOT command to device">
          Reboot
        </button>
        <span>elsewhere</span>
        <TooltipLayer delayMs={100} />
      </>,
    );
    const reboot = screen.getByRole('button', { name: 'Reboot' });
    fireEvent.pointerOver(reboot);
    expect(reboot.hasAttribute('title')).toBe(false);
    expect(screen.queryByRole('tooltip')).toBeNull();
    act(() => void vi.advanceTimersByTime(100));
    expect(screen.getByRole('tooltip').textContent).toBe('Send REBOOT command to device');
    // A press (which may open a dialog) ends it.
    fireEvent.pointerDown(reboot);
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.pointerOver(screen.getByText('elsewhere'));
    expect(reboot.getAttribute('title')).toBe('Send REBOOT command to device');
  });

  it('stays quiet for an element under an open dialog', () => {
    render(
      <>
        <button type="button" title="Start recording">
          Record
        </button>
        <div role="dialog" aria-label="Discard unsaved changes to Porch?">
          <button type="button" title="Close">
            ✕
          </button>
        </div>
        <TooltipLayer delayMs={100} />
      </>,
    );
    fireEvent.pointerOver(screen.getByRole('button', { name: 'Record' }));
    act(() => void vi.advanceTimersByTime(100));
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.pointerOver(screen.getByRole('button', { name: '✕' }));
    act(() => void vi.advanceTimersByTime(100));
    expect(screen.getByRole('tooltip').textContent).toBe('Close');
  });
});
