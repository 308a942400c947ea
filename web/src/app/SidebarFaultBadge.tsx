import { groupFaults, summaryText, useFaultSummary, useUnacknowledgedFaults } from '../faults';
import { faultOutputLabel, metaText, readingText } from '../faults/views';
import '../faults/faults.css';

/** What a screen reader says of the badge: the count, then every fault as a sentence. */
export const faultBadgeName = (count: number, summary: string) =>
  `${count} output fault${count === 1 ? '' : 's'}. ${summary}`;

/** A warning mark on a device's row while it has output faults the user has not dismissed. */
export function SidebarFaultBadge({ deviceId }: { deviceId: string }) {
  const summary = useFaultSummary(deviceId);
  const unacknowledged = useUnacknowledgedFaults(deviceId);
  if (!unacknowledged || !summary.state) return null;
  const shown = summary.active.length > 0 ? summary.active : summary.history;
  const count = shown.length;
  return (
    <span
      className={`sidebar-device-fault ${summary.state} tone-${summary.tone ?? 'low'}`}
      role="img"
      aria-label={faultBadgeName(count, summaryText(summary))}
    >
      {count > 1 ? `⚠${count}` : '⚠'}
      <span className="sidebar-fault-tooltip" aria-hidden="true">
        {groupFaults(shown).map((group) => (
          <span key={group.code} className={`sidebar-fault-group tone-${group.tone}`}>
            <span className="sidebar-fault-group-label">{group.label}</span>
            {group.faults.map((fault, i) => (
              <span key={`${fault.outputId}-${i}`} className="sidebar-fault-row">
                <span>{faultOutputLabel(fault.outputId)}</span>
                <span>{readingText(fault)}</span>
                <span className="muted">{metaText(fault, summary.up)}</span>
              </span>
            ))}
          </span>
        ))}
      </span>
    </span>
  );
}
