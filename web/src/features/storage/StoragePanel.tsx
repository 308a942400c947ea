import { useState } from 'react';
import { useStatusSection } from '../../stores/statusPlace';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import '../../components/panel.css';
import { StatusLine } from '../../components/StatusLine';
import { MediaSection } from './MediaSection';
import { TriggerLibrarySection } from './TriggerLibrarySection';

type StorageSection = 'media' | 'triggers';

const SECTIONS: ReadonlyArray<[StorageSection, string]> = [
  ['media', 'Media'],
  ['triggers', 'Triggers'],
];

export function StoragePanel() {
  const { timelineDeviceId, canControlTimelineDevice } = useOpenDeviceControl();
  const [activeStorageSection, setActiveStorageSection] = useState<StorageSection>('media');
  // What a section reports stays with it: Media's listing is no news on Triggers.
  useStatusSection('storage', activeStorageSection);
  return (
    <section className="tp-panel" aria-labelledby="storage-title">
      <header className="tp-header">
        <h2 id="storage-title">Storage</h2>
      </header>
      <StatusLine />
      {!timelineDeviceId || !canControlTimelineDevice ? (
        <p className="muted">Connect to a device to manage storage.</p>
      ) : (
        <>
          <div className="tp-tabs" role="tablist" aria-label="Storage sections">
            {SECTIONS.map(([id, label]) => (
              <button
                key={id}
                type="button"
                role="tab"
                id={`storage-tab-${id}`}
                aria-selected={activeStorageSection === id}
                aria-controls={`storage-section-${id}`}
                onClick={() => setActiveStorageSection(id)}
              >
                {label}
              </button>
            ))}
          </div>
          <div role="tabpanel" id={`storage-section-${activeStorageSection}`} aria-labelledby={`storage-tab-${activeStorageSection}`}>
            {activeStorageSection === 'media' ? <MediaSection /> : <TriggerLibrarySection />}
          </div>
        </>
      )}
    </section>
  );
}
