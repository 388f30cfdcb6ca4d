import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SidecarEnvelope } from '../sidecar/client';
import { collapseSelectionTo, extendSelectionTo, selectedIdsOf } from '../results/selection';
import { fakeSidecar } from '../test/fakeSidecar';
import { pageWrapper, testServices } from '../test/pageServices';
import { useSearchSlot } from './slot';

type Call = { route: string; args: unknown[]; resolve(v: SidecarEnvelope): void };
const calls: Call[] = [];
const route =
  (name: string) =>
  (...args: unknown[]) =>
    new Promise<SidecarEnvelope>((resolve) => calls.push({ route: name, args, resolve }));

const routes = () =>
  fakeSidecar({
    browse: route('browse'),
    searchText: route('text'),
    favorites: async () => ({ success: true, data: {} }),
  });


const rows = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ id: i + 1, file_path: `/lib/${i + 1}.wav`, relative_path: `${i + 1}.wav`, library_root: '/lib' }));
const last = (name: string) => calls.filter((c) => c.route === name).at(-1)!;
const flush = () =>
  act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  localStorage.clear();
});

async function mount() {
  const hook = renderHook(() => useSearchSlot({ disabledRoots: [], scopeInHistory: true, libraryPaths: ['/lib'] }), {
    wrapper: pageWrapper(testServices({ sidecar: routes() })),
  });
  await flush();
  last('browse').resolve({ success: true, data: { files: rows(3), total: 3 } });
  await flush();
  return hook;
}

async function answerText(n: number) {
  await act(async () => {
    vi.advanceTimersByTime(300);
  });
  last('text').resolve({ success: true, data: rows(n) });
  await flush();
}

describe('search slot', () => {
  it('a grown search keeps the multi-selection; a new search empties it', async () => {
    const { result } = await mount();
    act(() => result.current.state.setQuery('door'));
    await answerText(50);
    act(() => result.current.setSelection(extendSelectionTo(collapseSelectionTo(1), result.current.state.results, 2)));
    expect(selectedIdsOf(result.current.selection).size).toBe(3);
    act(() => result.current.state.setResultLimit(100));
    await answerText(100);
    expect(selectedIdsOf(result.current.selection).size).toBe(3);
    act(() => result.current.state.setQuery('window'));
    await answerText(10);
    expect(selectedIdsOf(result.current.selection).size).toBe(0);
  });

  it('excluding the scoped folders lifts the scope and lists once', async () => {
    const { result } = await mount();
    act(() => result.current.state.setSelectedScope({ library_root: '/lib', folder_path: 'A/' }));
    last('browse').resolve({ success: true, data: { files: rows(1), total: 1 } });
    await flush();
    expect(result.current.scopeLabel).toBe('lib › A');
    expect(result.current.folderScoped).toBe(true);
    const before = calls.length;
    act(() => result.current.excludeScopedFolders());
    expect(calls.length).toBe(before + 1);
    expect(result.current.scoped).toBe(false);
    expect(result.current.state.excludedScopes).toEqual([{ library_root: '/lib', folder_path: 'A/' }]);
    expect(last('browse').args[6]).toEqual([{ library_root: '/lib', folder_path: 'A/' }]);
  });
});
