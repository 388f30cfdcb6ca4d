import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

vi.mock('../bridge', async () => (await import('../test/fakeBridge')).bridgeModule);
vi.mock('../sidecar/client', async (orig) => ({
  ...(await orig<object>()),
  sidecarDeviceSettings: vi.fn(async () => ({ success: false })),
  sidecarRemapLibrary: vi.fn(),
  sidecarRehashLibrary: vi.fn(),
}));
import { diagnosticsFileName, LibraryPanel, libraryOperations, type LibraryOperationDeps } from './LibraryScreens';
import { sidecarRehashLibrary, sidecarRemapLibrary } from '../sidecar/client';
import type { AppShared } from '../app/slots';
import { stubLibrary } from '../test/stubSlots';
import { LibraryContext, type LibraryPart } from './context';

function library(rescan: LibraryPart['rescan']): LibraryPart {
  return stubLibrary({
    status: { is_ingesting: false, file_count: 5 },
    paths: ['/a', '/b', '/c'],
    rescan,
    refresh: vi.fn(async () => {}),
  });
}

const app = { search: { clearSearch: vi.fn() } } as unknown as AppShared;

describe('library panel', () => {
  it('reindexes the included libraries only, all of them without paths, and none is refused', () => {
    const rescan = vi.fn(async () => {});
    render(
      <LibraryContext.Provider value={library(rescan)}>
        <LibraryPanel app={app} open onClose={() => {}} />
      </LibraryContext.Provider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Reindex' }));
    expect(rescan).toHaveBeenLastCalledWith(false, undefined);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include b in Reindex' }));
    fireEvent.click(screen.getByRole('button', { name: 'Reindex (2)' }));
    expect(rescan).toHaveBeenLastCalledWith(false, ['/a', '/c']);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include a in Reindex' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include c in Reindex' }));
    expect(screen.getByRole('button', { name: 'Reindex' })).toBeDisabled();
    // The file's first render carries the cold start of the panel's modules: give it room on a busy machine.
  }, 20_000);

  it('names a diagnostics bundle by the local date and time', () => {
    expect(diagnosticsFileName(new Date(2026, 0, 5, 7, 8, 9))).toBe('velmo-diagnostics-20260105-070809.zip');
  });
});

describe('relocation', () => {
  const relocating = () => {
    const a: LibraryOperationDeps = { library: library(vi.fn(async () => {})), search: null, relocated: null };
    a.setRelocated = vi.fn((n) => (a.relocated = n));
    return a;
  };

  it.each([
    [{ checked: 40, changed: 12 }, { root: '/new', checked: 40, changed: 12 }],
    [{ checked: 40, changed: 0 }, null],
    [undefined, null],
  ])('a remap reporting %j leaves the relocated notice %j', async (drift, notice) => {
    vi.mocked(sidecarRemapLibrary).mockResolvedValueOnce({ success: true, data: { new_root: '/new', fingerprint_drift: drift } });
    const a = relocating();
    expect(await libraryOperations(a).relocateLibrary('/old', '/new', false)).toBeNull();
    expect(a.relocated).toEqual(notice);
    expect(a.library.refresh).toHaveBeenCalled();
  });

  it('a refused remap is a message and changes nothing; refreshing fingerprints clears the notice only once done', async () => {
    vi.mocked(sidecarRemapLibrary).mockResolvedValueOnce({ success: false, error: "The folder /x doesn't look like the library /old" });
    const a = relocating();
    expect(await libraryOperations(a).relocateLibrary('/old', '/x', false)).toMatch(/doesn't look like/);
    expect(a.setRelocated).not.toHaveBeenCalled();

    a.relocated = { root: '/new', checked: 40, changed: 12 };
    vi.mocked(sidecarRehashLibrary).mockResolvedValueOnce({ success: false, error: 'no library at /new' });
    expect(await libraryOperations(a).refreshFingerprints()).toBe('no library at /new');
    expect(a.relocated).not.toBeNull();
    vi.mocked(sidecarRehashLibrary).mockResolvedValueOnce({ success: true, data: { refreshed: 12 } });
    expect(await libraryOperations(a).refreshFingerprints()).toBeNull();
    expect(vi.mocked(sidecarRehashLibrary).mock.calls.at(-1)).toEqual(['/new']);
    expect(a.relocated).toBeNull();
  });
});
