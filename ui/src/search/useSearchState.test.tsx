import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SidecarEnvelope } from '../sidecar/client';
import { fakeSidecar } from '../test/fakeSidecar';
import { pageWrapper, testServices } from '../test/pageServices';
import { searchModeForAlpha, storedAlpha, storedLimit, useSearchState } from './useSearchState';

type Call = { route: string; args: unknown[]; resolve(v: SidecarEnvelope): void; reject(e: unknown): void };
const calls: Call[] = [];
const route =
  (name: string) =>
  (...args: unknown[]) =>
    new Promise<SidecarEnvelope>((resolve, reject) => calls.push({ route: name, args, resolve, reject }));

const routes = () =>
  fakeSidecar({
    browse: route('browse'),
    searchText: route('text'),
    searchTextIds: route('textIds'),
    searchAudio: route('audio'),
    searchAudioIds: route('audioIds'),
    searchAudioPath: route('audioPath'),
    searchAudioPathIds: route('audioPathIds'),
  });
const wrapper = () => pageWrapper(testServices({ sidecar: routes() }));


const rows = (n: number, from = 1) =>
  Array.from({ length: n }, (_, i) => ({
    id: from + i,
    file_path: `/lib/f${from + i}.wav`,
    relative_path: `f${from + i}.wav`,
    library_root: '/lib',
    duration_seconds: 1,
    sample_rate: 48000,
    channels: 2,
    score: 1,
  }));
const ok = (data: unknown): SidecarEnvelope => ({ success: true, data });
const of = (name: string) => calls.filter((c) => c.route === name);
const last = (name: string) => of(name)[of(name).length - 1];

async function flush() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}
async function tick(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
}

async function mountBrowsed() {
  const hook = renderHook(() => useSearchState([], true), { wrapper: wrapper() });
  await flush();
  last('browse').resolve(ok({ files: rows(3), total: 3 }));
  await flush();
  return hook;
}

async function searched(result: { current: ReturnType<typeof useSearchState> }, query: string, n: number) {
  act(() => result.current.setQuery(query));
  await tick(0);
  last('text').resolve(ok(rows(n)));
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('search state', () => {
  it('browses once on mount, 100 rows a page, scores set to 0', async () => {
    const { result } = await mountBrowsed();
    expect(of('browse')).toHaveLength(1);
    expect(of('browse')[0].args.slice(0, 2)).toEqual([100, 0]);
    expect(result.current.results.map((r) => r.score)).toEqual([0, 0, 0]);
    expect(result.current.resultsGeneration).toBe(1);
    expect(result.current.loading).toBe(false);
  });

  it('a committed query is sent at once; an older answer after a newer request is dropped, loading included', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.setQuery('rain'));
    await tick(0);
    expect(of('text')).toHaveLength(1);
    expect(of('text')[0].args.slice(0, 4)).toEqual(['rain', 50, 'hybrid', 0.6]);
    act(() => result.current.setQuery('rainy'));
    await tick(0);
    expect(of('text')).toHaveLength(2);
    of('text')[0].resolve(ok(rows(5, 100)));
    await flush();
    expect(result.current.results).toHaveLength(3);
    expect(result.current.loading).toBe(true);
    of('text')[1].resolve(ok(rows(2, 200)));
    await flush();
    expect(result.current.results.map((r) => r.id)).toEqual([200, 201]);
    expect(result.current.loading).toBe(false);
    expect(result.current.isSearching).toBe(true);
  });

  it('blend changes send one search 300 ms after the last change', async () => {
    const { result } = await mountBrowsed();
    await searched(result, 'wind', 5);
    for (const a of [0.2, 0.3, 0]) {
      act(() => result.current.setAlpha(a));
      await tick(100);
    }
    expect(of('text')).toHaveLength(1);
    await tick(200);
    expect(of('text')).toHaveLength(2);
    expect(last('text').args.slice(2, 4)).toEqual(['metadata', 0]);
    expect(localStorage.getItem('velmo-search-alpha')).toBe('0');
  });

  it.each([
    [0, 'metadata'],
    [1, 'semantic'],
    [0.6, 'hybrid'],
    [0.001, 'hybrid'],
  ])('blend %s searches in mode %s', (alpha, mode) => {
    expect(searchModeForAlpha(alpha)).toBe(mode);
  });

  it.each([
    ['1.5', null, 0.6, 50],
    ['abc', '75', 0.6, 50],
    ['0', '500', 0, 500],
    ['1', '200', 1, 200],
    ['', 'x', 0.6, 50],
  ])('stored alpha %j and limit %j start as %s and %s', (alpha, limit, a, l) => {
    localStorage.setItem('velmo-search-alpha', alpha);
    if (limit !== null) localStorage.setItem('velmo-search-limit', limit);
    expect(storedAlpha()).toBe(a);
    expect(storedLimit()).toBe(l);
  });

  it('a lower limit cuts without a request; raising it again asks for the rows that were cut', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.setResultLimit(200));
    await searched(result, 'door', 200);
    const gen = result.current.resultsGeneration;
    act(() => result.current.setResultLimit(50));
    await tick(300);
    expect(result.current.results).toHaveLength(50);
    expect(of('text')).toHaveLength(1);
    act(() => result.current.setResultLimit(100));
    await tick(300);
    expect(of('text')).toHaveLength(2);
    expect(last('text').args[1]).toBe(100);
    last('text').resolve(ok(rows(100)));
    await flush();
    expect(result.current.results).toHaveLength(100);
    expect(result.current.resultsGeneration).toBe(gen + 1);
    expect(result.current.resultsGenerationPageSize).toBe(1);
  });

  it('"model_loading" keeps the spinner and retries 1500 + 300 ms later until an answer comes', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.setQuery('thunder'));
    await tick(0);
    last('text').resolve({ success: false, error: 'model_loading' });
    await flush();
    expect(result.current.loading).toBe(true);
    expect(result.current.error).toBeNull();
    await tick(1799);
    expect(of('text')).toHaveLength(1);
    await tick(1);
    expect(of('text')).toHaveLength(2);
    last('text').resolve(ok(rows(4)));
    await flush();
    expect(result.current.loading).toBe(false);
    expect(result.current.results).toHaveLength(4);
  });

  it.each([
    [{ success: false, error: 'bad query' }, 'bad query'],
    [{ success: false }, 'Search failed'],
  ])('a refused search shows its error and empties the list', async (answer, text) => {
    const { result } = await mountBrowsed();
    act(() => result.current.setQuery('x'));
    await tick(0);
    last('text').resolve(answer as SidecarEnvelope);
    await flush();
    expect(result.current.error).toBe(text);
    expect(result.current.results).toEqual([]);
  });

  it('a network failure names the search server', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.setQuery('x'));
    await tick(0);
    last('text').reject(new TypeError('Failed to fetch'));
    await flush();
    expect(result.current.error).toBe('Could not reach search server - try restarting Velmo if error persists');
  });

  it('load more asks for the whole prefix and appends only unseen ids', async () => {
    const { result } = await mountBrowsed();
    await searched(result, 'hit', 50);
    expect(result.current.hasMore).toBe(true);
    act(() => result.current.loadMore());
    expect(last('text').args[1]).toBe(100);
    last('text').resolve(ok(rows(100)));
    await flush();
    expect(result.current.results).toHaveLength(100);
    expect(result.current.resultsGeneration).toBe(2);
    await searched(result, 'short', 37);
    expect(result.current.hasMore).toBe(false);
  });

  it('locking pushes a layer from an ids-only request and searches within it; unlocking the last layer of an empty box browses', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.toggleRandomize());
    await searched(result, 'wind', 50);
    const ids = Array.from({ length: 812 }, (_, i) => i + 1);
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = result.current.pushLock();
    });
    const idsCall = last('textIds');
    expect(idsCall.args[1]).toBe(10000);
    expect(idsCall.args[5]).toBeUndefined();
    idsCall.resolve(ok(ids));
    await act(async () => {
      await done;
    });
    expect(result.current.lockLabels).toEqual(['wind']);
    const refetch = last('text');
    expect((refetch.args[5] as { withinFileIds: number[]; withinContext: string[] }).withinFileIds).toHaveLength(812);
    expect((refetch.args[5] as { withinContext: string[] }).withinContext).toEqual(['wind']);
    refetch.resolve(ok(rows(50)));
    await flush();
    // The same label and count again adds nothing.
    act(() => {
      done = result.current.pushLock();
    });
    last('textIds').resolve(ok(ids));
    await act(async () => {
      await done;
    });
    expect(result.current.lockLabels).toEqual(['wind']);
    act(() => result.current.setQuery(''));
    await flush();
    expect(result.current.isSearching).toBe(true);
    act(() => result.current.releaseLock());
    await flush();
    expect(result.current.isSearching).toBe(false);
    expect(last('browse').args[1]).toBe(0);
  });

  it('a refused search within a new lock layer shows the error instead of the old rows', async () => {
    const { result } = await mountBrowsed();
    await searched(result, 'wind', 20);
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = result.current.pushLock();
    });
    last('textIds').resolve(ok([1, 2, 3]));
    await act(async () => {
      await done;
    });
    last('text').resolve({ success: false, error: 'index busy' });
    await flush();
    expect(result.current.lockLabels).toEqual(['wind']);
    expect(result.current.error).toBe('index busy');
    expect(result.current.results).toEqual([]);
  });

  it('back and forward restore earlier searches without adding entries', async () => {
    const { result } = await mountBrowsed();
    await searched(result, 'a', 3);
    await searched(result, 'b', 4);
    expect(result.current.canGoBack).toBe(true);
    act(() => result.current.goBack());
    await flush();
    expect(result.current.query).toBe('a');
    last('text').resolve(ok(rows(3)));
    await flush();
    expect(result.current.canGoForward).toBe(true);
    act(() => result.current.goForward());
    await flush();
    expect(result.current.query).toBe('b');
    last('text').resolve(ok(rows(4)));
    await flush();
    act(() => result.current.goBack());
    await flush();
    act(() => result.current.goBack());
    await flush();
    expect(result.current.isSearching).toBe(false);
    expect(result.current.canGoBack).toBe(false);
  });

  it('with the scope out of history, Back keeps the folder scope', async () => {
    const { result } = renderHook(() => useSearchState([], false), { wrapper: wrapper() });
    await flush();
    last('browse').resolve(ok({ files: [], total: 0 }));
    await flush();
    await searched(result, 'a', 3);
    const scope = { library_root: '/lib', folder_path: 'A/' };
    act(() => result.current.setSelectedScope(scope));
    await tick(300);
    last('text').resolve(ok(rows(2)));
    await flush();
    await searched(result, 'b', 3);
    act(() => result.current.goBack());
    await flush();
    expect(result.current.query).toBe('a');
    expect(result.current.selectedScope).toEqual(scope);
  });

  it('captures a dropped-file audio search as browse, a path search as itself', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.searchAudioFile(new File(['x'], 'boom.wav')));
    last('audio').resolve(ok(rows(2)));
    await flush();
    expect(result.current.captureRecoveryState().viewMode).toBe('browse');
    act(() => result.current.searchAudioPath('C:\\SFX\\hit.wav'));
    last('audioPath').resolve(ok(rows(2)));
    await flush();
    const section = result.current.captureRecoveryState();
    expect(section).toMatchObject({ viewMode: 'audio', audioPath: 'C:\\SFX\\hit.wav', audioFileName: 'hit.wav' });
    expect(result.current.restoreRecoveryState({ viewMode: 'nope' })).toBe(false);
    expect(result.current.restoreRecoveryState(section)).toBe(true);
    expect(last('audioPath').args[0]).toBe('C:\\SFX\\hit.wav');
  });

  it('typing turns randomized order off', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.toggleRandomize());
    expect(result.current.randomize).toBe(true);
    act(() => result.current.setQuery('x'));
    expect(result.current.randomize).toBe(false);
  });

  it('lowering the limit while an audio load-more is out clears the spinner, and load-more works again', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.setResultLimit(200));
    act(() => result.current.searchAudioPath('/lib/boom.wav'));
    last('audioPath').resolve(ok(rows(200)));
    await flush();
    act(() => result.current.loadMore());
    expect(last('audioPath').args[1]).toBe(250);
    expect(result.current.loading).toBe(true);
    const stale = last('audioPath');
    act(() => result.current.setResultLimit(50));
    expect(result.current.results).toHaveLength(50);
    expect(result.current.loading).toBe(false);
    stale.resolve(ok(rows(250)));
    await flush();
    expect(result.current.results).toHaveLength(50);
    act(() => result.current.loadMore());
    expect(last('audioPath').args[1]).toBe(100);
  });

  it('a lock whose search was cleared while its ids were out pushes no layer', async () => {
    const { result } = await mountBrowsed();
    await searched(result, 'wind', 20);
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = result.current.pushLock();
    });
    const ids = last('textIds');
    act(() => result.current.clearSearch());
    ids.resolve(ok([1, 2, 3]));
    await act(async () => {
      await done;
    });
    expect(result.current.isLocked).toBe(false);
    expect(result.current.isSearching).toBe(false);
    await searched(result, 'gust', 5);
    expect(last('text').args[5]).toBeUndefined();
  });

  it('the same blend again sends no search', async () => {
    const { result } = await mountBrowsed();
    act(() => result.current.setAlpha(0));
    await searched(result, 'wind', 5);
    act(() => result.current.setAlpha(0));
    await tick(300);
    expect(of('text')).toHaveLength(1);
    act(() => result.current.setAlpha(0.25));
    await tick(300);
    expect(of('text')).toHaveLength(2);
  });
});
