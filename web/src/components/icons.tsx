// Small line icons drawn inline, so they show on systems without an emoji font.

const common = { width: 16, height: 16, viewBox: '0 0 16 16', fill: 'none', stroke: 'currentColor', strokeWidth: 1.5 } as const;

export function LockIcon({ label }: { label?: string }) {
  return (
    <svg {...common} role={label ? 'img' : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
      <rect x="3" y="7" width="10" height="7" rx="1.5" />
      <path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" />
    </svg>
  );
}

export function NoteIcon() {
  return (
    <svg {...common} aria-hidden="true">
      <path d="M6 12V3l7-1.5V10.5" />
      <circle cx="4.5" cy="12" r="1.8" />
      <circle cx="11.5" cy="10.5" r="1.8" />
    </svg>
  );
}

export function ClapperIcon() {
  return (
    <svg {...common} aria-hidden="true">
      <rect x="2" y="6" width="12" height="8" rx="1" />
      <path d="M2 6l1.5-3.5 11 1.5L14 6M6 2.8 5 6M10 3.4 9 6" />
    </svg>
  );
}

/** Rising bars of a wireless signal. */
export function SignalIcon() {
  return (
    <svg {...common} aria-hidden="true">
      <path d="M3 13v-2M6.5 13V8.5M10 13V6M13.5 13V3" strokeLinecap="round" />
    </svg>
  );
}
