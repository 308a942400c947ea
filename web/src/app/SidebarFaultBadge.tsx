// Output faults are not tracked yet, so no device has any to show. The badge
// keeps its place in the row for when they are.
export function SidebarFaultBadge(_props: { deviceId: string }) {
  return null;
}
