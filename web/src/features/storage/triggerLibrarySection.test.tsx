import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { listFiles, deleteFile } from '../../routes/deviceClient';
import { useRouteStore } from '../../stores/routeStore';
import { ShowEditorProvider, useShowEditor } from '../../stores/ShowEditorProvider';
import { TriggerLibrarySection } from './TriggerLibrarySection';

vi.mock('../../routes/useDeviceClient', () => ({ routeContextFor: async (deviceId: string) => ({ deviceId }) }));
vi.mock('../../routes/deviceClient', () => ({ listFiles: vi.fn(), deleteFile: vi.fn(), readFile: vi.fn() }));

interface Pending {
  deviceId: string;
  answer(names: string[]): Promise<void>;
}

// Two controllers on WiFi whose library listings answer only when the test says so.
describe('the Triggers section with two controllers', () => {
  let pending: Pending[];
  let open: (deviceId: string) => Promise<void>;
  beforeEach(() => {
    pending = [];
    useRouteStore.getState().setRoute('dev-a', 'wifi');
    useRouteStore.getState().setRoute('dev-b', 'wifi');
    vi.mocked(listFiles).mockImplementation(
      (ctx) =>
        new Promise((resolve) => {
          pending.push({
            deviceId: (ctx as unknown as { deviceId: string }).deviceId,
            answer: async (names) => {
              await act(async () => resolve(JSON.stringify({ files: names.map((name) => ({ name, size: 9, type: 'file' })) })));
            },
          });
        }),
    );
    vi.mocked(deleteFile).mockResolvedValue(undefined as never);
  });
  afterEach(() => {
    cleanup();
    vi.clearAllMocks();
  });

  function Switcher() {
    const { setTimelineDeviceId, timelineDeviceId } = useShowEditor();
    useEffect(() => {
      open = async (deviceId) => {
        await act(async () => setTimelineDeviceId(deviceId));
      };
    }, [setTimelineDeviceId]);
    return timelineDeviceId ? <TriggerLibrarySection /> : null;
  }
  const renderOn = async (deviceId: string) => {
    render(
      <ShowEditorProvider>
        <Switcher />
      </ShowEditorProvider>,
    );
    await open(deviceId);
  };
  const shown = () => screen.queryAllByRole('listitem').map((item) => item.querySelector('.tp-row-name')!.textContent);
  const of = (deviceId: string) => pending.filter((p) => p.deviceId === deviceId);

  it("shows B's files when A's listing answers after B's", async () => {
    await renderOn('dev-a');
    await open('dev-b');
    await of('dev-b')[0]!.answer(['Bats.json']);
    await of('dev-a')[0]!.answer(['Attic.json']);
    expect(shown()).toEqual(['Bats']);
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeTruthy();
  });

  it("keeps A's delete and its relisting with A", async () => {
    let deleted = () => undefined as void;
    vi.mocked(deleteFile).mockImplementation(() => new Promise((resolve) => (deleted = () => resolve(undefined as never))));
    await renderOn('dev-a');
    await of('dev-a')[0]!.answer(['Attic.json', 'Gate.json']);
    fireEvent.click(screen.getByRole('button', { name: 'Delete Gate' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    });
    await open('dev-b');
    await of('dev-b')[0]!.answer(['Bats.json']);
    await act(async () => deleted());
    // The delete went to A, and A is listed again after it: B shows its own list and no word of A's delete.
    expect(vi.mocked(deleteFile).mock.calls[0]![0]).toEqual({ deviceId: 'dev-a' });
    expect(of('dev-a').length).toBe(2);
    await of('dev-a')[1]!.answer(['Attic.json']);
    expect(shown()).toEqual(['Bats']);
    expect(screen.queryByText(/Gate/)).toBeNull();
    await open('dev-a');
    await of('dev-a')[2]!.answer(['Attic.json']);
    expect(shown()).toEqual(['Attic']);
  });

  it('holds back the row of a trigger being deleted until the delete has ended', async () => {
    let deleted = () => undefined as void;
    vi.mocked(deleteFile).mockImplementation(() => new Promise((resolve) => (deleted = () => resolve(undefined as never))));
    await renderOn('dev-a');
    await of('dev-a')[0]!.answer(['Attic.json', 'Gate.json']);
    fireEvent.click(screen.getByRole('button', { name: 'Delete Gate' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    });
    // The second click of a double click on Confirm delete lands on what takes its place.
    const gate = ['Download Gate', 'Delete Gate'].map((name) => screen.getByRole('button', { name }) as HTMLButtonElement);
    expect(gate.map((button) => button.disabled)).toEqual([true, true]);
    expect((screen.getByRole('button', { name: 'Delete Attic' }) as HTMLButtonElement).disabled).toBe(false);
    await act(async () => deleted());
    await of('dev-a')[1]!.answer(['Attic.json']);
    expect(shown()).toEqual(['Attic']);
    expect((screen.getByRole('button', { name: 'Delete Attic' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
