// The one container of what the page lists: the browse listing, a text search or an audio search by
// example, with its limit, blend, scope, exclusions, filters, lock layers and randomized order. The
// rules live in searchModel.ts (a reducer) and run in searchStore.ts; this hook hands the state and
// its operations to the page.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { addExclusions, removeExclusion, type ScopeEntry, type SearchScope } from '../scope/model';
import { readStored } from '../util/storage';
import type { SearchEntry, ViewMode } from './history';
import { stepTarget } from './history';
import {
  ALPHA_KEY,
  alphaFromStorage,
  entryFromSection,
  hasMore,
  LIMIT_KEY,
  limitFromStorage,
  recoveryEntry,
  type SidecarResult,
} from './searchModel';
import { useSidecar } from '../sidecar/client';
import { createSearchStore, type SearchStore } from './searchStore';
import type { PropertyFilters } from './serialize';

export {
  BROWSE_PAGE,
  LOAD_MORE_STEP,
  MAX_ROWS,
  RESULT_LIMITS,
  searchErrorText,
  searchModeForAlpha,
  searchTimings,
  type SearchTimings,
  type SidecarResult,
} from './searchModel';

export function storedLimit(): number {
  return limitFromStorage(readStored(LIMIT_KEY));
}

export function storedAlpha(): number {
  return alphaFromStorage(readStored(ALPHA_KEY));
}

export interface SearchState {
  viewMode: ViewMode;
  query: string;
  setQuery(text: string): void;
  results: SidecarResult[];
  loading: boolean;
  error: string | null;
  audioEngineWarming: boolean;
  blockAudioSearchWhileWarming(): void;
  clearAudioEngineWarming(): void;
  browseTotal: number;
  resultLimit: number;
  setResultLimit(n: number): void;
  isSearching: boolean;
  audioFileName: string | null;
  audioPath: string | null;
  loadMore(): void;
  hasMore: boolean;
  resultsGeneration: number;
  resultsGenerationPageSize: number;
  refreshBrowseInBackground(): void;
  removeResultByPath(path: string): void;
  restoreResult(result: SidecarResult): void;
  clearSearch(): void;
  searchAudioFile(file: File | Blob): void;
  searchAudioPath(path: string): void;
  alpha: number;
  setAlpha(a: number): void;
  selectedScope: SearchScope | null;
  setSelectedScope(scope: SearchScope | null): void;
  excludedScopes: ScopeEntry[];
  excludeFolders(list: ScopeEntry[]): void;
  includeFolder(entry: ScopeEntry): void;
  setExcludedScopes(list: ScopeEntry[]): void;
  refetchCurrentView(): void;
  isLocked: boolean;
  lockLabels: string[];
  pushLock(): Promise<void>;
  releaseLock(): void;
  popLock(): void;
  jumpToLock(i: number): void;
  randomize: boolean;
  toggleRandomize(): void;
  reRoll(): void;
  filters: PropertyFilters | null;
  setFilters(f: PropertyFilters | null): void;
  canGoBack: boolean;
  canGoForward: boolean;
  goBack(): void;
  goForward(): void;
  resetHistory(): void;
  captureRecoveryState(): SearchEntry;
  restoreRecoveryState(section: unknown): boolean;
}

export interface SearchStateOptions {
  /** The first browse waits until this is true (default true). */
  ready?: boolean;
}

const newSeed = () => Math.floor(Math.random() * 1e9);

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : 'audio';
}

/** The operations: each dispatches one action on the store, so a kept callback always acts on the latest state. */
function makeOperations(store: SearchStore) {
  const d = store.dispatch;
  const S = store.getState;
  const exclusions = (list: ScopeEntry[]) => void d({ type: 'setExclusions', list });
  return {
    setQuery: (text: string) => void d({ type: 'setQuery', text }),
    setResultLimit: (n: number) => void d({ type: 'setResultLimit', n }),
    setAlpha: (alpha: number) => void d({ type: 'setAlpha', alpha }),
    setSelectedScope: (scope: SearchScope | null) => void d({ type: 'setScope', scope }),
    excludeFolders: (list: ScopeEntry[]) => exclusions(addExclusions(S().excludedScopes, list)),
    includeFolder: (entry: ScopeEntry) => exclusions(removeExclusion(S().excludedScopes, entry)),
    setExcludedScopes: (list: ScopeEntry[]) => exclusions([...list]),
    setFilters: (filters: PropertyFilters | null) => void d({ type: 'setFilters', filters }),
    toggleRandomize: () => void d({ type: 'toggleRandomize', seed: newSeed() }),
    reRoll: () => void d({ type: 'reRoll', seed: newSeed() }),
    clearSearch: () => void d({ type: 'clearSearch' }),
    searchAudioFile: (file: File | Blob) =>
      void d({ type: 'searchAudio', file, path: null, name: (file as File).name || 'audio' }),
    searchAudioPath: (path: string) => void d({ type: 'searchAudio', file: null, path, name: lastSegment(path) }),
    pushLock: () => d({ type: 'pushLock' }),
    releaseLock: () => void d({ type: 'truncateLocks', n: 0 }),
    popLock: () => void d({ type: 'truncateLocks', n: S().lockStack.length - 1 }),
    jumpToLock: (i: number) => void d({ type: 'truncateLocks', n: i + 1 }),
    loadMore: () => void d({ type: 'loadMore' }),
    refetchCurrentView: () => void d({ type: 'refetchCurrentView' }),
    refreshBrowseInBackground: () => void d({ type: 'browse', background: true }),
    removeResultByPath: (path: string) => void d({ type: 'removeResultByPath', path }),
    restoreResult: (result: SidecarResult) => void d({ type: 'restoreResult', result }),
    blockAudioSearchWhileWarming: () => void d({ type: 'blockWarming' }),
    clearAudioEngineWarming: () => void d({ type: 'clearWarming' }),
    goBack: () => void d({ type: 'step', dir: -1 }),
    goForward: () => void d({ type: 'step', dir: 1 }),
    resetHistory: () => void d({ type: 'resetHistory' }),
    captureRecoveryState: (): SearchEntry => recoveryEntry(S()),
    restoreRecoveryState: (section: unknown): boolean => {
      const entry = entryFromSection(section);
      if (!entry) return false;
      void d({ type: 'applyEntry', entry });
      return true;
    },
  };
}

export function useSearchState(
  disabledRoots: readonly string[] = [],
  scopeInHistory = true,
  opts: SearchStateOptions = {},
): SearchState {
  const env = useRef({ disabledRoots, scopeInHistory });
  env.current = { disabledRoots, scopeInHistory };
  const sidecar = useSidecar();
  const [store] = useState(() => createSearchStore(() => env.current, sidecar));
  const [ops] = useState(() => makeOperations(store));
  const s = useSyncExternalStore(store.subscribe, store.getState);

  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  // The first browse, once the sidecar answers.
  const ready = opts.ready ?? true;
  const browsed = useRef(false);
  useEffect(() => {
    if (!ready || browsed.current) return;
    browsed.current = true;
    void store.dispatch({ type: 'browse', background: false });
  }, [ready, store]);

  // Libraries disabled or enabled again: the selected scope is reduced again.
  const disabledKey = [...disabledRoots].sort().join('\n');
  const lastDisabled = useRef(disabledKey);
  useEffect(() => {
    if (disabledKey === lastDisabled.current) return;
    lastDisabled.current = disabledKey;
    const scope = store.getState().selectedScope;
    if (scope) void store.dispatch({ type: 'setScope', scope });
  }, [disabledKey, store]);

  const h = s.history;
  const lockLabels = useMemo(() => s.lockStack.map((l) => l.label), [s.lockStack]);
  return {
    ...ops,
    viewMode: s.viewMode,
    query: s.query,
    results: s.results,
    loading: s.loading,
    error: s.error,
    audioEngineWarming: s.audioEngineWarming,
    browseTotal: s.browseTotal,
    resultLimit: s.resultLimit,
    isSearching: s.viewMode !== 'browse',
    audioFileName: s.audioFileName,
    audioPath: s.audioPath,
    hasMore: hasMore(s),
    resultsGeneration: s.resultsGeneration,
    resultsGenerationPageSize: s.resultsGenerationPageSize,
    alpha: s.alpha,
    selectedScope: s.selectedScope,
    excludedScopes: s.excludedScopes,
    isLocked: s.lockStack.length > 0,
    lockLabels,
    randomize: s.randomize,
    filters: s.filters,
    canGoBack: stepTarget(h, -1, scopeInHistory) >= 0,
    canGoForward: stepTarget(h, 1, scopeInHistory) >= 0,
  };
}

export type { ViewMode };
