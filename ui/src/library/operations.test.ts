import { beforeEach, describe, expect, it, vi } from 'vitest';
import { libraryOperations, type LibraryOperationDeps } from './operations';
import { FakeBridge } from '../test/fakeBridge';
import { fakeSidecar } from '../test/fakeSidecar';
import { stubLibrary } from '../test/stubSlots';

describe('relocation', () => {
  let sidecar = fakeSidecar({ remapLibrary: () => undefined, rehashLibrary: () => undefined });
  beforeEach(() => {
    sidecar = fakeSidecar({ remapLibrary: () => undefined, rehashLibrary: () => undefined });
  });
  const relocating = () => {
    const a: LibraryOperationDeps = { bridge: new FakeBridge(), sidecar, library: stubLibrary({ refresh: vi.fn(async () => {}) }), search: null, relocated: null };
    a.setRelocated = vi.fn((n) => (a.relocated = n));
    return a;
  };

  it.each([
    [{ checked: 40, changed: 12 }, { root: '/new', checked: 40, changed: 12 }],
    [{ checked: 40, changed: 0 }, null],
    [undefined, null],
  ])('a remap reporting %j leaves the relocated notice %j', async (drift, notice) => {
    sidecar.remapLibrary.mockResolvedValueOnce({ success: true, data: { new_root: '/new', fingerprint_drift: drift } });
    const a = relocating();
    expect(await libraryOperations(a).relocateLibrary('/old', '/new', false)).toBeNull();
    expect(a.relocated).toEqual(notice);
    expect(a.library.refresh).toHaveBeenCalled();
  });

  it('a refused remap is a message and changes nothing; refreshing fingerprints clears the notice only once done', async () => {
    sidecar.remapLibrary.mockResolvedValueOnce({ success: false, error: "The folder /x doesn't look like the library /old" });
    const a = relocating();
    expect(await libraryOperations(a).relocateLibrary('/old', '/x', false)).toMatch(/doesn't look like/);
    expect(a.setRelocated).not.toHaveBeenCalled();

    a.relocated = { root: '/new', checked: 40, changed: 12 };
    sidecar.rehashLibrary.mockResolvedValueOnce({ success: false, error: 'no library at /new' });
    expect(await libraryOperations(a).refreshFingerprints()).toBe('no library at /new');
    expect(a.relocated).not.toBeNull();
    sidecar.rehashLibrary.mockResolvedValueOnce({ success: true, data: { refreshed: 12 } });
    expect(await libraryOperations(a).refreshFingerprints()).toBeNull();
    expect(sidecar.rehashLibrary.mock.calls.at(-1)).toEqual(['/new']);
    expect(a.relocated).toBeNull();
  });
});
