/** The panel of a tab whose screen this build does not have. */
export function NotBuilt({ label }: { label: string }) {
  return <p className="ws-not-built muted">{label} is not available in this build.</p>;
}
