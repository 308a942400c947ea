import { useState } from 'react';
import { openInBrowser } from '../../bridge/native';
import { DOCS_BASE_URL } from '../../config';
import { DOC_MODELS } from './docModels';

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function DocumentationView({ baseUrl = DOCS_BASE_URL }: { baseUrl?: string }) {
  const [failedUrl, setFailedUrl] = useState<string | null>(null);

  const open = (url: string) => {
    setFailedUrl(null);
    openInBrowser(url).catch(() => setFailedUrl(url));
  };

  return (
    <section className="card documentation">
      <h2>Documentation</h2>
      <p className="muted">Pick a controller to open its guides on {hostOf(baseUrl)} in your browser.</p>
      {failedUrl !== null ? (
        <p className="documentation-error" role="alert">
          Couldn't open your browser. Go to <strong>{failedUrl}</strong> instead.
        </p>
      ) : null}
      <div className="documentation-models">
        {DOC_MODELS.map((model) => (
          <button key={model.id} type="button" className="documentation-model" onClick={() => open(`${baseUrl}/${model.id}`)}>
            <span className="documentation-model-name">{model.name}</span>
            <span className="documentation-model-line">{model.oneLiner}</span>
            <span className="documentation-model-arrow" aria-hidden="true">
              ↗
            </span>
          </button>
        ))}
        <button type="button" className="documentation-all" onClick={() => open(baseUrl)}>
          Browse all documentation
        </button>
      </div>
    </section>
  );
}
