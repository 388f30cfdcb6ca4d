import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { formatEta, progressLine, removalTail, useLibraryStatus, useRemovalNotice } from './useLibraryStatus';
import { fakeSidecar } from '../test/fakeSidecar';
import { pageWrapper, testServices } from '../test/pageServices';

const routes = () =>
  fakeSidecar({
    health: async () => ({ reachable: true, modelReady: false }),
    libraryStatus: async () => ({ success: true, data: { is_ingesting: ingesting, file_count: 3 } }),
    getLibraries: async () => ({ success: true, data: { paths: ['/lib'], source_paths: { '/lib': 'D:\\lib' } } }),
    setLibraries: () => undefined,
    removeLibrary: async () => ({ success: true, data: { paths: [], removed_files: 1234 } }),
    rescan: () => undefined,
    stopIndexing: () => undefined,
  });
let client: ReturnType<typeof routes>;

let ingesting = false;
beforeEach(() => {
  vi.useFakeTimers();
  ingesting = false;
  client = routes();
});
afterEach(() => {
  vi.useRealTimers();
  vi.clearAllMocks();
});

const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe('useLibraryStatus', () => {
  it('keeps probing while the model warms, refreshes the library once, and polls faster while indexing', async () => {
    const { result } = renderHook(() => useLibraryStatus(), { wrapper: pageWrapper(testServices({ sidecar: client })) });
    await tick(0);
    expect(result.current.sidecarReady).toBe(true);
    expect(result.current.paths).toEqual(['/lib']);
    const display = result.current.pathDisplay;
    await tick(3000);
    expect(client.health.mock.calls.length).toBeGreaterThanOrEqual(4);
    expect(client.libraryStatus).toHaveBeenCalledTimes(1);
    expect(result.current.pathDisplay).toBe(display); // unchanged source paths keep the display
    ingesting = true;
    await tick(7000);
    const before = client.libraryStatus.mock.calls.length;
    await tick(4000);
    expect(client.libraryStatus.mock.calls.length - before).toBe(2);
  });

  it('throws the sidecar error of a refused change and clears loading', async () => {
    client.setLibraries.mockResolvedValue({ success: false, error: 'not a folder' });
    const { result } = renderHook(() => useLibraryStatus(), { wrapper: pageWrapper(testServices({ sidecar: client })) });
    await tick(0);
    await act(async () => {
      await expect(result.current.addLibrary('/x')).rejects.toThrow('not a folder');
    });
    expect(client.setLibraries).toHaveBeenCalledWith(['/lib', '/x']);
    expect(result.current.loading).toBe(false);
  });
});

describe('texts', () => {
  it.each([
    [125.7, '~2m 05s remaining'],
    [59.6, '~60s remaining'],
    [60, '~1m 00s remaining'],
    [0, ''],
  ])('eta %f', (s, text) => expect(formatEta(s)).toBe(text));

  it('progress line and removal tails', () => {
    expect(progressLine({ stage_label: 'Indexing', stage_filename: 'a.wav', current: 2, total: 9, eta_seconds: 3 })).toBe('Indexing a.wav  2/9  ~3s remaining');
    expect(progressLine({ stage_label: 'Scanning' })).toBe('Scanning');
    expect(removalTail(0)).toBe('- it had no indexed files.');
    expect(removalTail(1)).toBe('- 1 file left the index.');
    expect(removalTail(1234)).toBe(`- ${(1234).toLocaleString()} files left the index.`);
  });

  it('shows the removal notice until 6 s after the action', async () => {
    const { result } = renderHook(() => useRemovalNotice(), { wrapper: pageWrapper(testServices({ sidecar: client })) });
    await act(() => result.current.run('SFX', async () => 1234));
    expect(result.current.notice).toEqual({ phase: 'done', parts: { lead: 'Removed', name: '"SFX"', tail: `- ${(1234).toLocaleString()} files left the index.` } });
    await tick(6000);
    expect(result.current.notice).toBeNull();
  });
});
