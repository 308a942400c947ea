import './dialogs.css';

/** A failure under a dialog's field, announced when it appears; nothing without one. */
export function ErrorLine({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p className="se-option-error" role="alert">
      {text}
    </p>
  );
}
