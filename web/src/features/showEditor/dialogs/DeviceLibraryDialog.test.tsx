import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DeviceLibraryDialog, type LibraryListing } from './LibraryDialogs';

afterEach(cleanup);

describe('the Device Library dialog', () => {
  it('opened again is busy from its first frame until its own read ends, never showing the last opening’s entries', async () => {
    let finish: () => void = () => undefined;
    // The last opening's entries are still in the listing; the read of this opening has not marked itself yet.
    const listing: LibraryListing = {
      libraryFiles: ['porch.json'],
      libraryLoading: false,
      libraryError: null,
      refreshLibrary: vi.fn(() => new Promise<void>((resolve) => (finish = resolve))),
    };
    const view = (open: boolean) => <DeviceLibraryDialog open={open} onClose={() => undefined} listing={listing} openLibraryFile={() => undefined} />;
    const { rerender } = render(view(false));
    rerender(view(true));
    expect(screen.getByRole('status').textContent).toBe('Reading the library…');
    expect(screen.queryByRole('button', { name: 'porch' })).toBeNull();
    await act(async () => finish());
    expect(screen.getByRole('button', { name: 'porch' })).toBeTruthy();
    expect(listing.refreshLibrary).toHaveBeenCalledTimes(1);
  });
});
