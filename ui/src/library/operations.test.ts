import { describe, expect, it, vi } from 'vitest';

vi.mock('../sidecar/client', async (orig) => ({
  ...(await orig<object>()),
  sidecarRemapLibrary: vi.fn(),
  sidecarRehashLibrary: vi.fn(),
}));
import { libraryOperations, type LibraryOperationDeps } from './operations';
import { sidecarRehashLibrary, sidecarRemapLibrary } from '../sidecar/client';
import { FakeBridge } from '../test/fakeBridge';
import { stubLibrary } from '../test/stubSlots';

describe('relocation', () => {
  const relocating = () => {
    const a: LibraryOperationDeps = { bridge: new FakeBridge(), library: stubLibrary({ refresh: vi.fn(async () => {}) }), search: null, relocated: null };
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
