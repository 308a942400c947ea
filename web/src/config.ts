// Settings of the front end, fixed when it is built (see .env.example beside
// package.json for the names).

function baseUrl(value: string | undefined, fallback: string): string {
  const text = value && value.trim() !== '' ? value.trim() : fallback;
  return text.replace(/\/+$/, '');
}

/** The application's public OAuth client id at the sign-in service. */
export const CLOUD_CLIENT_ID = (import.meta.env.VITE_ZELVO_CLIENT_ID as string | undefined)?.trim() || 'zelvo-control-desktop';

/** The documentation site; a model's guide is at "<base>/<model id>". */
export const DOCS_BASE_URL = baseUrl(import.meta.env.VITE_ZELVO_DOCS_URL as string | undefined, 'https://docs.zelvo.example');
