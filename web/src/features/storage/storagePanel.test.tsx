import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { useDeviceDataStore } from '../../stores/deviceDataStore';
import { AmbientBrowserProvider } from '../../stores/AmbientBrowserProvider';
import { initialMediaUploadFields, useMediaUploadStore } from '../../stores/mediaUploadStore';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { useStatusPlace } from '../../stores/statusPlace';
import { DEV, openOverWifi, readySession } from '../../testing/deviceKit';
import { snapshot } from '../../testing/fixtures';
import { useRouteStore } from '../../stores/routeStore';
import { BLUETOOTH_UPLOAD_NOTE } from './MediaSection';
import { LOST_CONTACT } from './mediaStorage';
import { setUpRouteKit, type RouteKit } from '../../testing/routeKit';
import { StoragePanel } from './StoragePanel';

describe('the Storage panel and the running upload', () => {
  let kit: RouteKit;
  beforeEach(() => {
    kit = setUpRouteKit();
    openOverWifi();
    useMediaUploadStore.setState(initialMediaUploadFields());
    useAppStore.setState({ cachedManagedDevices: [{ deviceId: 'dev-2', name: 'Cellar Controller' }] });
    kit.bridge.on('lan_send_command', () => new Promise(() => undefined));
  });
  afterEach(() => {
    cleanup();
    kit.uninstall();
    vi.restoreAllMocks();
  });

  function Open() {
    const { setTimelineDeviceId, timelineDeviceId } = useShowEditor();
    useEffect(() => setTimelineDeviceId(DEV), [setTimelineDeviceId]);
    return timelineDeviceId ? <StoragePanel /> : null;
  }
  const renderPanel = () =>
    render(
      <ShowEditorProvider>
        <AmbientBrowserProvider>
          <Open />
        </AmbientBrowserProvider>
      </ShowEditorProvider>,
    );
  const uploadButton = () => screen.getByTitle(/^Add an \.mp3 to this device/) as HTMLButtonElement;
  const uploading = (deviceId: string | null, pct: number | null, label = 'Checking the file on the device…') =>
    act(() =>
      useMediaUploadStore.setState({
        uploadingDeviceId: deviceId,
        progressByDevice: pct === null ? {} : { [DEV]: { label, pct, failed: false } },
      }),
    );

  it('keeps the upload across a section switch and offers Dismiss only once it has ended', () => {
    renderPanel();
    uploading(DEV, 100);
    expect(uploadButton().textContent).toBe('Uploading…');
    expect(uploadButton().disabled).toBe(true);
    // Verifying at 100 % is still running.
    expect(screen.queryByRole('button', { name: 'Dismiss' })).toBeNull();

    fireEvent.click(screen.getByRole('tab', { name: 'Triggers' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Media' }));
    expect(uploadButton().textContent).toBe('Uploading…');
    expect(uploadButton().disabled).toBe(true);
    expect(screen.getByText('Checking the file on the device…')).toBeTruthy();

    uploading(null, 100, 'laugh.mp3 is on the device.');
    expect(uploadButton().textContent).toBe('Upload…');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(useMediaUploadStore.getState().progressByDevice).toEqual({});
  });

  it('after the upload landed: Upload… is free while the list reads Loading… until the listing comes', () => {
    renderPanel();
    act(() =>
      useDeviceDataStore.getState().setBrowserByView({ [DEV]: { storage: { storage: 'SPIFFS', path: '/media', entries: [], error: null, loading: true, loaded: true } } }),
    );
    uploading(null, 100, 'laugh.mp3 is on the device.');
    expect(uploadButton().textContent).toBe('Upload…');
    expect(uploadButton().disabled).toBe(false);
    expect(screen.getAllByText('Loading…').length).toBeGreaterThan(0);
    expect(screen.queryByText('No media on this device.')).toBeNull();
  });

  it('shows a section’s report in that section only', () => {
    useStatusPlace.getState().setPlace({ screen: 'storage', deviceId: DEV });
    renderPanel();
    const line = () => document.querySelector('.tp-status')!.textContent;
    act(() => useAppStore.getState().setScanMessage('Loaded 1 file(s) from Internal /media.'));
    expect(line()).toBe('Loaded 1 file(s) from Internal /media.');
    fireEvent.click(screen.getByRole('tab', { name: 'Triggers' }));
    expect(line()).toBe('');
    fireEvent.click(screen.getByRole('tab', { name: 'Media' }));
    expect(line()).toBe('Loaded 1 file(s) from Internal /media.');
  });

  it("keeps the line when the tab is closed and reopened", () => {
    uploading(DEV, 40, 'Copying laugh.mp3…');
    const first = renderPanel();
    first.unmount();
    renderPanel();
    expect(screen.getByText('Copying laugh.mp3…')).toBeTruthy();
    expect(screen.getByText('40%')).toBeTruthy();
    expect(uploadButton().disabled).toBe(true);
  });

  it('holds back Delete while a delete runs on the device, across a section switch', async () => {
    renderPanel();
    act(() =>
      useDeviceDataStore.getState().setBrowserByView({
        [DEV]: { storage: { storage: 'SPIFFS', path: '/media', entries: [{ name: 'laugh.mp3', size: 2048, type: 'file' }], error: null, loading: false, loaded: true } },
      }),
    );
    const remove = () => screen.getByRole('button', { name: 'Delete laugh.mp3' }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(remove());
    });
    expect(remove().disabled).toBe(true);
    fireEvent.click(screen.getByRole('tab', { name: 'Triggers' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Media' }));
    expect(remove().disabled).toBe(true);
  });

  it('tells how an upload ended after the device moved to Bluetooth during it, beside the Bluetooth note', () => {
    renderPanel();
    uploading(DEV, 40, 'Copying laugh.mp3…');
    act(() => useRouteStore.getState().setRoute(DEV, 'ble'));
    act(() => useAppStore.getState().setScanSnapshot(snapshot([readySession()])));
    expect(screen.getByText(BLUETOOTH_UPLOAD_NOTE, { selector: 'p' })).toBeTruthy();
    expect(screen.getByText('Copying laugh.mp3…')).toBeTruthy();
    act(() =>
      useMediaUploadStore.setState({ uploadingDeviceId: null, progressByDevice: { [DEV]: { label: LOST_CONTACT, pct: null, failed: true } } }),
    );
    expect(screen.getByText(LOST_CONTACT)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText(LOST_CONTACT)).toBeNull();
  });

  it('shows a file name from the device as text, and the whole of a long one on pointing at it', () => {
    const name = `<img src=x onerror=alert(1)>${'Scream'.repeat(8)}.mp3`;
    renderPanel();
    act(() =>
      useDeviceDataStore.getState().setBrowserByView({
        [DEV]: { storage: { storage: 'SPIFFS', path: '/media', entries: [{ name: `/media/${name}`, size: 2048, type: 'file' }], error: null, loading: false, loaded: true } },
      }),
    );
    const row = document.querySelector('.tp-list .tp-row-name') as HTMLElement;
    expect(row.textContent).toBe(name);
    expect(row.querySelector('img')).toBeNull();
    // The row cuts a long name short: its whole text is its tooltip.
    expect(row.title).toBe(name);
  });

  it("disables Upload while another device's upload runs and names that device", () => {
    renderPanel();
    uploading('dev-2', null);
    expect(uploadButton().textContent).toBe('Upload…');
    expect(uploadButton().disabled).toBe(true);
    expect(screen.getByText('An upload to Cellar Controller is running. Upload… is available again when it finishes.')).toBeTruthy();
    uploading(null, null);
    expect(uploadButton().disabled).toBe(false);
    expect(screen.queryByText(/An upload to/)).toBeNull();
  });
});
