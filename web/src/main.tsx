// First: under automation it counts the page's wake-ups, and React's renderer
// looks for its commit hook only when it loads.
import './wakeupCounter';
import './routes/channelWiring';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './app/Root';
import { demoSoundThrough, localAudioPlayer } from './audio/localAudioPlayer';
import { installAutomationPort } from './automationPort';
import { installDemoController, registerDemoSound } from './demo';
import { useLanStore } from './stores/lanStore';
import './styles.css';

const root = document.getElementById('root');
if (!root) {
  throw new Error('the page has no #root element');
}

// The demo controller answers its pseudo-address from the first route check on.
installDemoController();
registerDemoSound(demoSoundThrough(localAudioPlayer));

if (navigator.webdriver) installAutomationPort();

// The LAN keys are read once, before any route work could need them.
void useLanStore.getState().loadKeys();

createRoot(root).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
