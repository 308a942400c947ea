import { useScreenStatus } from '../stores/screenStatus';

/**
 * The application's one-line status text, for a screen whose actions report
 * there while the Device Manager (its usual place) is out of sight.
 */
export function StatusLine({ section, className }: { section?: string; className?: string } = {}) {
  const message = useScreenStatus(section);
  return (
    <p className={className ? `tp-status ${className}` : 'tp-status'} role="status" aria-live="polite">
      {message}
    </p>
  );
}
