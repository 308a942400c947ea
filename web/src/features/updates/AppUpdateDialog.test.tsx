import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { DiscardPrompt } from '../../components/DiscardPrompt';
import { useDiscardGuard } from '../../stores/discardGuard';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../testing/fakeBridge';
import { AppUpdateDialog } from './AppUpdateDialog';
import { MENU_CHECK_EVENT } from './appUpdateModel';

const OFFER = { currentVersion: '0.1.25', version: '0.2.0', date: 'soon', body: '<b>Faster</b> scans.\nFewer drops.' };

describe('AppUpdateDialog', () => {
  let bridge: FakeBridge;
  let uninstall: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    ({ bridge, uninstall } = installFakeBridge());
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    cleanup();
    uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  const menu = async () => {
    await act(async () => {
      bridge.emit(MENU_CHECK_EVENT, null);
      await vi.advanceTimersByTimeAsync(0);
    });
  };
  const title = () => screen.getByRole('dialog').querySelector('h2')?.textContent;

  it('says plainly when this build has no updater, from the menu only', async () => {
    render(<AppUpdateDialog />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    await menu();
    expect(title()).toBe('Update Failed');
    expect(screen.getByText('updater is not available in this build')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['a server never reached', 'error sending request for url (https://updates.example.com/app/update/darwin/aarch64/0.1.25)', true],
    ['a refusal of the server', '404 Not Found', false],
  ])('keeps the updater’s message for %s, with a plain line before it when the server was not reached', async (_case, message, lead) => {
    bridge.updaterCheck = () => Promise.reject(message);
    render(<AppUpdateDialog />);
    await menu();
    expect(title()).toBe('Update Failed');
    const body = [...screen.getByRole('dialog').querySelectorAll('p')].map((p) => p.textContent);
    expect(body).toEqual(lead ? ['Couldn’t reach the update server — check the internet connection and try again.', message] : [message]);
  });

  it('offers an update from the silent check, shows the notes as text and installs with progress', async () => {
    bridge.updaterCheck = () => OFFER;
    let finish!: () => void;
    bridge.updaterInstall = (onEvent) =>
      new Promise<null>((resolve) => {
        onEvent({ event: 'Started', data: { contentLength: 200 } });
        onEvent({ event: 'Progress', data: { chunkLength: 50 } });
        finish = () => {
          onEvent({ event: 'Finished' });
          resolve(null);
        };
      });
    render(<AppUpdateDialog />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2999);
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(title()).toBe('Update Available');
    expect(screen.getByText(/is available/).textContent).toBe("Version 0.2.0 is available. You're running 0.1.25. Released soon.");
    expect(screen.getByText('Zelvo Control Voduro')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Release Notes' }));
    const notes = screen.getByLabelText('Release notes');
    expect(notes.textContent).toBe('<b>Faster</b> scans.\nFewer drops.');
    expect(notes.querySelector('b')).toBeNull();
    expect(screen.getByRole('button', { name: 'Hide Release Notes' })).toBeTruthy();

    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Update' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(title()).toBe('Downloading Update…');
    expect(screen.getByRole('status').textContent).toBe("Downloading… 25% Don't quit the app.");
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    fireEvent.mouseDown(screen.getByRole('dialog').parentElement!);
    expect(title()).toBe('Downloading Update…');

    await act(async () => {
      finish();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(title()).toBe('Update Installed');
    fireEvent.click(screen.getByRole('button', { name: 'Restart Now' }));
    await act(async () => undefined);
    expect(bridge.restarts).toBe(1);
  });

  it('asks before a restart would discard unsaved edits; "Keep editing" closes the installed dialog', async () => {
    bridge.updaterCheck = () => OFFER;
    bridge.updaterInstall = () => null;
    useDiscardGuard.setState({ unsavedTrigger: 'Window', pending: null });
    render(
      <>
        <AppUpdateDialog />
        <DiscardPrompt />
      </>,
    );
    await menu();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Update' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(screen.getByRole('button', { name: 'Restart Now' }));
    const question = screen.getByRole('dialog', { name: 'Discard unsaved changes to Window?' });
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
    await act(async () => undefined);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.restarts).toBe(0);

    // The menu's check shows the installed update again, not a second install.
    await menu();
    expect(title()).toBe('Update Installed');
    fireEvent.click(screen.getByRole('button', { name: 'Restart Now' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Discard unsaved changes to Window?' })).getByRole('button', { name: 'Discard' }));
    await act(async () => undefined);
    expect(bridge.restarts).toBe(1);
    useDiscardGuard.setState({ unsavedTrigger: null, pending: null });
  });

  it('closes on the backdrop and the close button, and stops listening when unmounted', async () => {
    bridge.updaterCheck = () => null;
    const { unmount } = render(<AppUpdateDialog />);
    await menu();
    expect(title()).toBe("You're Up to Date");
    fireEvent.mouseDown(screen.getByRole('dialog').parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
    await menu();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    const check = vi.fn(() => null);
    bridge.updaterCheck = check;
    unmount();
    await menu();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(check).not.toHaveBeenCalled();
  });
});
