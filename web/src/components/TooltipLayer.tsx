import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { tooltipPlacement } from './tooltipPlacement';

// The window's tooltips, drawn by the page: the web view's own are cut off at
// the window's edge and stay up over a dialog that opens under the pointer.
// While the pointer rests on an element, its title moves to data-tooltip (so
// the web view shows none) and comes back when the pointer leaves it.

const DELAY_MS = 500;

interface Shown {
  element: HTMLElement;
  text: string;
}

function restore(element: HTMLElement): void {
  const text = element.getAttribute('data-tooltip');
  element.removeAttribute('data-tooltip');
  // A title set meanwhile (the element's text changed) is the newer one.
  if (text !== null && !element.hasAttribute('title')) element.setAttribute('title', text);
}

export function TooltipLayer({ delayMs = DELAY_MS }: { delayMs?: number }) {
  const [shown, setShown] = useState<Shown | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const tip = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let hovered: HTMLElement | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const hide = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      setShown(null);
    };
    const leave = () => {
      hide();
      if (hovered) restore(hovered);
      hovered = null;
    };
    const onOver = (event: PointerEvent) => {
      const target = event.target instanceof Element ? event.target.closest<HTMLElement>('[title], [data-tooltip]') : null;
      if (target === hovered) return;
      leave();
      if (!target) return;
      const text = target.getAttribute('title') ?? target.getAttribute('data-tooltip') ?? '';
      if (text.trim() === '') return;
      hovered = target;
      target.removeAttribute('title');
      target.setAttribute('data-tooltip', text);
      timer = setTimeout(() => {
        timer = null;
        // Under an open dialog only the dialog's own elements speak.
        const dialogs = document.querySelectorAll('[role="dialog"]');
        const covered = dialogs.length > 0 && !dialogs[dialogs.length - 1]!.contains(target);
        if (hovered === target && target.isConnected && !covered) setShown({ element: target, text: target.getAttribute('title') ?? text });
      }, delayMs);
    };
    const onLeaveWindow = (event: PointerEvent) => {
      if (event.relatedTarget === null) leave();
    };
    document.addEventListener('pointerover', onOver, true);
    document.addEventListener('pointerout', onLeaveWindow, true);
    // Anything the user does next (a click that opens a dialog, a key, a scroll) ends the tooltip.
    for (const name of ['pointerdown', 'keydown', 'wheel'] as const) window.addEventListener(name, hide, true);
    window.addEventListener('blur', leave);
    return () => {
      leave();
      document.removeEventListener('pointerover', onOver, true);
      document.removeEventListener('pointerout', onLeaveWindow, true);
      for (const name of ['pointerdown', 'keydown', 'wheel'] as const) window.removeEventListener(name, hide, true);
      window.removeEventListener('blur', leave);
    };
  }, [delayMs]);

  useLayoutEffect(() => {
    if (!shown || !tip.current) {
      setPlace(null);
      return;
    }
    const anchor = shown.element.getBoundingClientRect();
    const size = tip.current.getBoundingClientRect();
    setPlace(tooltipPlacement(anchor, size, { width: window.innerWidth, height: window.innerHeight }));
  }, [shown]);

  if (!shown) return null;
  return (
    <div
      ref={tip}
      className="app-tooltip"
      role="tooltip"
      style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: 'hidden' }}
    >
      {shown.text}
    </div>
  );
}
