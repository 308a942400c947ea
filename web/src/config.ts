// Settings of the front end, fixed when it is built (see .env.example beside
// package.json for the names).

function baseUrl(value: string | undefined, fallback: string): string {
  const text = value && value.trim() !== '' ? value.trim() : fallback;
  return text.replace(/\/+$/, '');
}

/** The documentation site; a model's guide is at "<base>/<model id>". */
export const DOCS_BASE_URL = baseUrl(import.meta.env.VITE_ZELVO_DOCS_URL as string | undefined, 'https://docs.zelvo.example');
