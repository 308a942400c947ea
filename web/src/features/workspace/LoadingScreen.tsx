import { useEffect, useState } from 'react';
import type { BootstrapProgress } from './loading/types';

export const LOADING_NOTE = 'Please wait — the workspace unlocks when this finishes.';
export const STALLED_NOTE = 'This is taking longer than expected. The device may have rebooted or dropped its connection.';

export function loadingTitle(progress: BootstrapProgress | null): string {
  return progress
    ? `Loading device files — ${progress.label} (${progress.loaded}/${progress.total})…`
    : 'Loading device files…';
}

/** 0–1; full without a progress record (the WiFi load has none) or without a total. */
export function loadingFraction(progress: BootstrapProgress | null): number {
  if (!progress || progress.total <= 0) return 1;
  return Math.min(1, Math.max(0, progress.loaded / progress.total));
}

export interface LoadingScreenProps {
  progress: BootstrapProgress | null;
  onRetry(): void;
  stallMs: number;
}

/** Holds the tabs back while the device's files load; offers a retry once the same step has lasted too long. */
export function LoadingScreen({ progress, onRetry, stallMs }: LoadingScreenProps) {
  const [stalled, setStalled] = useState(false);
  const key = progress ? `${progress.label}|${progress.loaded}|${progress.total}` : '';
  useEffect(() => {
    setStalled(false);
    const timer = setTimeout(() => setStalled(true), stallMs);
    return () => clearTimeout(timer);
  }, [key, stallMs]);
  const percent = Math.round(loadingFraction(progress) * 100);
  const title = loadingTitle(progress);
  return (
    <section className="ws-loading" aria-busy="true">
      <p className="ws-loading-title" role="status">
        {title}
      </p>
      <p className="ws-loading-note">{stalled ? STALLED_NOTE : LOADING_NOTE}</p>
      <div
        className="ws-loading-bar"
        role="progressbar"
        aria-label="Loading device files"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="ws-loading-fill" style={{ width: `${percent}%` }} />
      </div>
      {stalled ? (
        <button type="button" className="primary" onClick={onRetry}>
          Retry loading
        </button>
      ) : null}
    </section>
  );
}
