// A job's status belongs to that job: an on that ends after the off asked for
// after it never says the output is ON over the off's own word.

import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { openOverWifi } from '../../testing/deviceKit';
import { deferred } from '../../testing/fakeBridge';
import { flush, renderTab, setUpPanelKit, tearDown, type PanelKit } from './testKit';

let kit: PanelKit;
beforeEach(() => {
  kit = setUpPanelKit();
});
afterEach(async () => {
  cleanup();
  for (let turn = 0; turn < 5; turn += 1) await flush();
  tearDown(kit);
});

describe('Turn ON then at once Turn OFF over WiFi', () => {
  it('reads "Turning output 2 OFF..." and then "Output 2 OFF.", never the on\'s "Output 2 ON." after it', async () => {
    openOverWifi();
    const on = deferred<unknown>();
    const seen: string[] = [];
    kit.bridge.on('lan_send_command', (args) => {
      const state = (args.args as { state?: string } | undefined)?.state;
      return state === 'on' ? on.promise : { id: 'r', status: 'ok', detail: null };
    });
    const unsubscribe = useAppStore.subscribe((state, previous) => {
      if (state.scanMessage !== previous.scanMessage) seen.push(state.scanMessage);
    });
    renderTab({ outputs: [{ id: '2' }], audio: [{ id: 'audio1' }] });
    fireEvent.click(screen.getByRole('button', { name: 'Turn ON' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Turn OFF' }));
    await flush();
    on.resolve({ id: 'r', status: 'ok', detail: null });
    for (let turn = 0; turn < 5; turn += 1) await flush();
    unsubscribe();
    expect(seen.filter((text) => text !== '')).toEqual(['Turning output 2 ON...', 'Turning output 2 OFF...', 'Output 2 OFF.']);
  });
});
