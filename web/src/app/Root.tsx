import { CloudDevicesProvider, CloudSessionProvider } from '../cloud/CloudProviders';
import { AmbientBrowserProvider } from '../stores/AmbientBrowserProvider';
import { ShowEditorProvider } from '../stores/ShowEditorProvider';
import { AppRoot } from './AppRoot';
import type { FrameLimits } from './frame';

/** The whole interface with its providers, outermost first. */
export function Root({ limits }: { limits?: FrameLimits }) {
  return (
    <CloudSessionProvider>
      <CloudDevicesProvider>
        <AmbientBrowserProvider>
          <ShowEditorProvider>
            <AppRoot limits={limits} />
          </ShowEditorProvider>
        </AmbientBrowserProvider>
      </CloudDevicesProvider>
    </CloudSessionProvider>
  );
}
