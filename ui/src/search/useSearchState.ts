// The one container of what the page lists: the browse listing, a text search or an audio search by
// example, with its limit, blend, scope, exclusions, filters, lock layers and randomized order. It is
// the only caller of the sidecar's listing routes, drops stale answers, pages further results in and
// keeps the back/forward history.
import { useEffect, useRef, useState } from 'react';
import {
  addExclusions,
  reduceScope,
  removeExclusion,
  type ScopeEntry,
  type SearchScope,
} from '../scope/model';
import {
  registerRequestWriters,
  sidecarBrowse,
  sidecarSearchAudio,
  sidecarSearchAudioIds,
  sidecarSearchAudioPath,
  sidecarSearchAudioPathIds,
  sidecarSearchText,
  sidecarSearchTextIds,
  type SidecarEnvelope,
} from '../sidecar/client';
import { readStored, writeStored } from '../util/storage';
import { emptyHistory, pushEntry, stepTarget, type History, type LockLayer, type SearchEntry, type ViewMode } from './history';
import {
  exclusionKey,
  isFilterActive,
  requestWriters,
  sameFilters,
  sameScope,
  type PropertyFilters,
  type SearchOptions,
} from './serialize';

registerRequestWriters(requestWriters);

export interface SidecarResult {
  id: number;
  file_path: string;
  relative_path: string;
  library_root: string;
  duration_seconds: number;
  sample_rate: number;
  channels: number;
  score: number;
  semantic_score?: number;
  matched_fields?: string[];
  [k: string]: unknown;
}

export interface SearchTimings {
  debounceMs: number;
  modelRetryMs: number;
}

export const searchTimings: SearchTimings = { debounceMs: 300, modelRetryMs: 1500 };

export const RESULT_LIMITS = [50, 100, 200, 500];
export const BROWSE_PAGE = 100;
export const LOAD_MORE_STEP = 50;
export const MAX_ROWS = 10000;
const LIMIT_KEY = 'velmo-search-limit';
const ALPHA_KEY = 'velmo-search-alpha';
const NETWORK_TEXT = 'Could not reach search server - try restarting Velmo if error persists';

export function searchModeForAlpha(alpha: number): 'metadata' | 'semantic' | 'hybrid' {
  if (alpha === 0) return 'metadata';
  if (alpha === 1) return 'semantic';
  return 'hybrid';
}

export function searchErrorText(failure: unknown): string {
  if (failure instanceof TypeError) return NETWORK_TEXT;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export function storedLimit(): number {
  const raw = readStored(LIMIT_KEY);
  const n = raw === null ? NaN : Number(raw);
  return RESULT_LIMITS.includes(n) ? n : 50;
}

export function storedAlpha(): number {
  const raw = readStored(ALPHA_KEY);
  if (raw === null || raw.trim() === '') return 0.6;
  const n = Number(raw);
  return Number.isFinite(n) && n >= 0 && n <= 1 ? n : 0.6;
}

interface Memo {
  query: string | null;
  alpha: number;
  scope: SearchScope | null;
  filters: PropertyFilters | null;
  exclusions: string;
}

interface Internal {
  viewMode: ViewMode;
  query: string;
  results: SidecarResult[];
  loading: boolean;
  error: string | null;
  audioEngineWarming: boolean;
  resultLimit: number;
  alpha: number;
  browseTotal: number;
  browseLoaded: number;
  fetched: number;
  exhausted: boolean;
  selectedScope: SearchScope | null;
  excludedScopes: ScopeEntry[];
  filters: PropertyFilters | null;
  lockStack: LockLayer[];
  randomize: boolean;
  randomSeed: number;
  audioFile: File | Blob | null;
  audioPath: string | null;
  audioFileName: string | null;
  memo: Memo | null;
  resultsGeneration: number;
  resultsGenerationPageSize: number;
  history: History;
  restoring: boolean;
  requestSeq: number;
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

function initialState(): Internal {
  return {
    viewMode: 'browse',
    query: '',
    results: [],
    loading: false,
    error: null,
    audioEngineWarming: false,
    resultLimit: storedLimit(),
    alpha: storedAlpha(),
    browseTotal: 0,
    browseLoaded: 0,
    fetched: 0,
    exhausted: false,
    selectedScope: null,
    excludedScopes: [],
    filters: null,
    lockStack: [],
    randomize: false,
    randomSeed: 0,
    audioFile: null,
    audioPath: null,
    audioFileName: null,
    memo: null,
    resultsGeneration: 0,
    resultsGenerationPageSize: 0,
    history: emptyHistory,
    restoring: false,
    requestSeq: 0,
  };
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : 'audio';
}

function rowsOf(env: SidecarEnvelope): SidecarResult[] {
  return Array.isArray(env.data) ? (env.data as SidecarResult[]) : [];
}

export interface SearchStateOptions {
  /** The first browse waits until this is true (default true). */
  ready?: boolean;
}

export function useSearchState(
  disabledRoots: readonly string[] = [],
  scopeInHistory = true,
  opts: SearchStateOptions = {},
): SearchState {
  const st = useRef<Internal>(null as unknown as Internal);
  if (st.current === null) st.current = initialState();
  const [, setTick] = useState(0);
  const env = useRef({ disabledRoots, scopeInHistory });
  env.current = { disabledRoots, scopeInHistory };
  const ops = useRef<ReturnType<typeof makeOps> | null>(null);
  if (ops.current === null) ops.current = makeOps(st, env, () => setTick((t) => t + 1));
  const o = ops.current;

  useEffect(() => {
    o.revive();
    return () => o.dispose();
  }, [o]);

  const ready = opts.ready ?? true;
  const browsed = useRef(false);
  useEffect(() => {
    if (!ready || browsed.current) return;
    browsed.current = true;
    o.browse(false);
  }, [ready, o]);

  const disabledKey = [...disabledRoots].sort().join('\n');
  const lastDisabled = useRef(disabledKey);
  useEffect(() => {
    if (disabledKey === lastDisabled.current) return;
    lastDisabled.current = disabledKey;
    if (st.current.selectedScope) o.setSelectedScope(st.current.selectedScope);
  }, [disabledKey, o]);

  const s = st.current;
  const h = s.history;
  return {
    viewMode: s.viewMode,
    query: s.query,
    setQuery: o.setQuery,
    results: s.results,
    loading: s.loading,
    error: s.error,
    audioEngineWarming: s.audioEngineWarming,
    blockAudioSearchWhileWarming: o.blockAudioSearchWhileWarming,
    clearAudioEngineWarming: o.clearAudioEngineWarming,
    browseTotal: s.browseTotal,
    resultLimit: s.resultLimit,
    setResultLimit: o.setResultLimit,
    isSearching: s.viewMode !== 'browse',
    audioFileName: s.audioFileName,
    audioPath: s.audioPath,
    loadMore: o.loadMore,
    hasMore: o.hasMore(),
    resultsGeneration: s.resultsGeneration,
    resultsGenerationPageSize: s.resultsGenerationPageSize,
    refreshBrowseInBackground: o.refreshBrowseInBackground,
    removeResultByPath: o.removeResultByPath,
    restoreResult: o.restoreResult,
    clearSearch: o.clearSearch,
    searchAudioFile: o.searchAudioFile,
    searchAudioPath: o.searchAudioPath,
    alpha: s.alpha,
    setAlpha: o.setAlpha,
    selectedScope: s.selectedScope,
    setSelectedScope: o.setSelectedScope,
    excludedScopes: s.excludedScopes,
    excludeFolders: o.excludeFolders,
    includeFolder: o.includeFolder,
    setExcludedScopes: o.setExcludedScopes,
    refetchCurrentView: o.refetchCurrentView,
    isLocked: s.lockStack.length > 0,
    lockLabels: s.lockStack.map((l) => l.label),
    pushLock: o.pushLock,
    releaseLock: o.releaseLock,
    popLock: o.popLock,
    jumpToLock: o.jumpToLock,
    randomize: s.randomize,
    toggleRandomize: o.toggleRandomize,
    reRoll: o.reRoll,
    filters: s.filters,
    setFilters: o.setFilters,
    canGoBack: stepTarget(h, -1, scopeInHistory) >= 0,
    canGoForward: stepTarget(h, 1, scopeInHistory) >= 0,
    goBack: o.goBack,
    goForward: o.goForward,
    resetHistory: o.resetHistory,
    captureRecoveryState: o.captureRecoveryState,
    restoreRecoveryState: o.restoreRecoveryState,
  };
}

type Ref<T> = { current: T };

function makeOps(
  st: Ref<Internal>,
  env: Ref<{ disabledRoots: readonly string[]; scopeInHistory: boolean }>,
  render: () => void,
) {
  let debounce: ReturnType<typeof setTimeout> | null = null;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let pipelineQuery: string | null = null;
  let disposed = false;
  registerRequestWriters(requestWriters);

  const S = () => st.current;
  const set = (patch: Partial<Internal>) => {
    st.current = { ...st.current, ...patch };
    if (!disposed) render();
  };
  const nextSeq = () => {
    st.current = { ...st.current, requestSeq: st.current.requestSeq + 1 };
    return st.current.requestSeq;
  };
  const current = (seq: number) => !disposed && S().requestSeq === seq;
  const cancelDebounce = () => {
    if (debounce !== null) clearTimeout(debounce);
    debounce = null;
  };
  const cancelRetry = () => {
    if (retry !== null) clearTimeout(retry);
    retry = null;
  };

  const requestScope = () => reduceScope(S().selectedScope, S().excludedScopes, env.current.disabledRoots);

  const options = (forIds = false): SearchOptions | undefined => {
    const s = S();
    const o: SearchOptions = {};
    const top = s.lockStack[s.lockStack.length - 1];
    if (top && top.ids.length) {
      o.withinFileIds = top.ids;
      const labels = s.lockStack.filter((l) => l.ids.length > 0).map((l) => l.label);
      if (labels.length) o.withinContext = labels;
    }
    if (s.randomize && !forIds) {
      o.shuffle = true;
      o.seed = s.randomSeed;
    }
    if (isFilterActive(s.filters)) o.filters = s.filters;
    if (s.excludedScopes.length) o.excludedScopes = s.excludedScopes;
    if (!o.withinFileIds && !o.shuffle && !o.filters && !o.excludedScopes) return undefined;
    return o;
  };

  const entryOf = (scope: SearchScope | null): SearchEntry => {
    const s = S();
    return {
      viewMode: s.viewMode,
      query: s.query,
      alpha: s.alpha,
      scope,
      excludedScopes: s.excludedScopes,
      lockStack: s.lockStack.map((l) => ({ label: l.label, ids: [...l.ids] })),
      randomize: s.randomize,
      randomSeed: s.randomSeed,
      resultLimit: s.resultLimit,
      filters: s.filters,
      audioFileName: s.audioFileName,
      audioFile: s.audioFile,
      audioPath: s.audioPath,
    };
  };

  const pushHistory = (entry: SearchEntry) => {
    if (S().restoring) return;
    const h = pushEntry(S().history, entry, env.current.scopeInHistory);
    if (h !== S().history) set({ history: h });
  };

  const memoNow = (query: string | null): Memo => ({
    query,
    alpha: S().alpha,
    scope: requestScope(),
    filters: S().filters,
    exclusions: exclusionKey(S().excludedScopes),
  });

  const sameAsMemo = (query: string | null) => {
    const m = S().memo;
    if (!m) return false;
    const now = memoNow(query);
    return (
      m.query === now.query &&
      m.alpha === now.alpha &&
      sameScope(m.scope, now.scope) &&
      sameFilters(m.filters, now.filters) &&
      m.exclusions === now.exclusions
    );
  };

  const applySuccess = (rows: SidecarResult[], topK: number, growing: boolean, withHistory = true) => {
    const s = S();
    set({
      results: rows,
      resultsGeneration: s.resultsGeneration + 1,
      resultsGenerationPageSize: s.resultsGenerationPageSize + (growing ? 1 : 0),
      fetched: topK,
      exhausted: rows.length < topK,
      memo: memoNow(s.viewMode === 'text' ? s.query : null),
    });
    if (withHistory) pushHistory(entryOf(S().selectedScope));
  };

  // Cuts the list to the limit without asking: the fetched count follows the rows kept, so raising the
  // limit again asks the sidecar for the rows that were cut.
  const cutToLimit = () => {
    const s = S();
    set({ results: s.results.slice(0, s.resultLimit), fetched: Math.min(s.fetched, s.resultLimit), exhausted: false });
  };

  // --- browse ---

  const browse = (background: boolean) => {
    const s = S();
    const scope = requestScope();
    const seq = nextSeq();
    set({ loading: true });
    let req: Promise<SidecarEnvelope>;
    try {
      req = sidecarBrowse(
        BROWSE_PAGE,
        0,
        scope ?? undefined,
        isFilterActive(s.filters) ? s.filters : undefined,
        s.randomize,
        s.randomize ? s.randomSeed : undefined,
        s.excludedScopes.length ? s.excludedScopes : undefined,
      );
    } catch {
      set({ loading: false });
      return;
    }
    req.then(
      (answer) => {
        if (!current(seq)) return;
        if (!answer.success) return set({ loading: false });
        const data = (answer.data ?? {}) as { files?: SidecarResult[]; total?: number };
        const rows = (data.files ?? []).map((r) => ({ ...r, score: 0 }));
        const now = S();
        set({
          loading: false,
          results: rows,
          resultsGeneration: now.resultsGeneration + (background ? 0 : 1),
          browseTotal: typeof data.total === 'number' ? data.total : rows.length,
          browseLoaded: rows.length,
          viewMode: 'browse',
          fetched: 0,
          audioFile: null,
          audioPath: null,
          audioFileName: null,
        });
        const n = S();
        pushHistory({
          viewMode: 'browse',
          query: '',
          alpha: n.alpha,
          scope,
          excludedScopes: n.excludedScopes,
          lockStack: [],
          randomize: n.randomize,
          randomSeed: n.randomSeed,
          resultLimit: n.resultLimit,
          filters: n.filters,
          audioFileName: null,
          audioFile: null,
          audioPath: null,
        });
      },
      () => {
        if (current(seq)) set({ loading: false });
      },
    );
  };

  // --- searches ---

  const textRequest = (query: string, topK: number, ids: boolean) => {
    const s = S();
    const fn = ids ? sidecarSearchTextIds : sidecarSearchText;
    return fn(query, topK, searchModeForAlpha(s.alpha), s.alpha, requestScope() ?? undefined, options(ids));
  };

  const audioRequest = (topK: number, ids: boolean): Promise<SidecarEnvelope> | null => {
    const s = S();
    const scope = requestScope() ?? undefined;
    if (s.audioPath !== null) {
      return (ids ? sidecarSearchAudioPathIds : sidecarSearchAudioPath)(s.audioPath, topK, scope, options(ids));
    }
    if (s.audioFile) return (ids ? sidecarSearchAudioIds : sidecarSearchAudio)(s.audioFile, topK, scope, options(ids));
    return null;
  };

  const startRetry = () => {
    cancelRetry();
    retry = setTimeout(() => {
      retry = null;
      runPipeline();
    }, searchTimings.modelRetryMs);
  };

  const runPipeline = () => {
    if (S().restoring) return;
    cancelDebounce();
    const s = S();
    const queryChanged = s.query !== pipelineQuery;
    pipelineQuery = s.query;
    if (s.query.trim() === '') {
      if (s.viewMode === 'text' && s.lockStack.length === 0) clearSearch();
      return;
    }
    nextSeq();
    set({
      viewMode: 'text',
      fetched: s.viewMode !== 'text' ? 0 : S().fetched,
      audioFile: null,
      audioPath: null,
      audioFileName: null,
    });
    debounce = setTimeout(fire, queryChanged ? 0 : searchTimings.debounceMs);
  };

  const fire = () => {
    debounce = null;
    const s = S();
    const same = sameAsMemo(s.query);
    if (same && s.fetched >= s.resultLimit) {
      nextSeq();
      cutToLimit();
      set({ loading: false });
      return;
    }
    const growing = same && s.fetched > 0 && s.fetched < s.resultLimit;
    const seq = nextSeq();
    const topK = s.resultLimit;
    set({ loading: true, error: null });
    let req: Promise<SidecarEnvelope>;
    try {
      req = textRequest(s.query, topK, false);
    } catch (e) {
      set({ loading: false, error: searchErrorText(e), results: [] });
      return;
    }
    req.then(
      (answer) => {
        if (!current(seq)) return;
        if (answer.success) {
          cancelRetry();
          applySuccess(rowsOf(answer), topK, growing);
          set({ loading: false });
        } else if (answer.error === 'model_loading') {
          startRetry();
        } else {
          set({ loading: false, error: answer.error || 'Search failed', results: [] });
        }
      },
      (e) => {
        if (current(seq)) set({ loading: false, error: searchErrorText(e), results: [] });
      },
    );
  };

  const startAudioSearch = () => {
    const s = S();
    const seq = nextSeq();
    set({
      memo: null,
      viewMode: 'audio',
      loading: true,
      error: null,
      query: '',
      fetched: 0,
      randomize: false,
    });
    pipelineQuery = '';
    cancelDebounce();
    const topK = s.resultLimit;
    let req: Promise<SidecarEnvelope> | null;
    try {
      req = audioRequest(topK, false);
    } catch (e) {
      set({ loading: false, error: searchErrorText(e), results: [] });
      return;
    }
    if (!req) return set({ loading: false });
    req.then(
      (answer) => {
        if (!current(seq)) return;
        if (answer.success) {
          applySuccess(rowsOf(answer), topK, false);
          set({ loading: false });
        } else if (answer.error === 'model_loading') {
          set({ loading: false, audioEngineWarming: true, results: [] });
        } else set({ loading: false, error: answer.error || 'Audio search failed', results: [] });
      },
      (e) => {
        if (current(seq)) set({ loading: false, error: searchErrorText(e), results: [] });
      },
    );
  };

  const searchAudioFile = (file: File | Blob) => {
    set({ audioFile: file, audioPath: null, audioFileName: (file as File).name || 'audio' });
    startAudioSearch();
  };

  const searchAudioPath = (path: string) => {
    set({ audioPath: path, audioFile: null, audioFileName: lastSegment(path) });
    startAudioSearch();
  };

  // A new search of the current view. A refused answer is shown like the first search's, so a lock
  // layer or filter change never leaves the earlier rows under the new chips.
  const refetch = () => {
    const s = S();
    if (s.viewMode === 'browse') return;
    if (s.viewMode === 'text' && s.query.trim() === '') return;
    set({ fetched: 0 });
    const seq = nextSeq();
    const topK = s.resultLimit;
    const text = s.viewMode === 'text';
    set({ loading: true, error: null });
    let req: Promise<SidecarEnvelope> | null;
    try {
      req = text ? textRequest(s.query, topK, false) : audioRequest(topK, false);
    } catch (e) {
      set({ loading: false, error: searchErrorText(e) });
      return;
    }
    if (!req) return set({ loading: false });
    req.then(
      (answer) => {
        if (!current(seq)) return;
        if (answer.success) {
          applySuccess(rowsOf(answer), topK, false);
          set({ loading: false });
        } else if (answer.error === 'model_loading') {
          if (text) startRetry();
          else set({ loading: false, audioEngineWarming: true, results: [] });
        } else {
          set({ loading: false, error: answer.error || (text ? 'Search failed' : 'Audio search failed'), results: [] });
        }
      },
      (e) => {
        if (current(seq)) set({ loading: false, error: searchErrorText(e) });
      },
    );
  };

  const refetchOrBrowse = () => {
    if (S().viewMode === 'browse') browse(false);
    else refetch();
  };

  const clearSearch = () => {
    cancelDebounce();
    cancelRetry();
    pipelineQuery = '';
    set({
      query: '',
      error: null,
      viewMode: 'browse',
      fetched: 0,
      audioFile: null,
      audioPath: null,
      audioFileName: null,
      exhausted: false,
      lockStack: [],
      randomize: false,
    });
    browse(false);
  };

  const setQuery = (text: string) => {
    if (text === S().query) return;
    set({ query: text, randomize: false });
    runPipeline();
  };

  const setResultLimit = (n: number) => {
    if (!RESULT_LIMITS.includes(n)) return;
    writeStored(LIMIT_KEY, String(n));
    if (n === S().resultLimit) return;
    set({ resultLimit: n });
    const s = S();
    if (s.viewMode !== 'browse') {
      if (s.fetched >= n) {
        nextSeq();
        cutToLimit();
      } else if (s.viewMode === 'audio') {
        const seq = nextSeq();
        const req = (() => {
          try {
            return audioRequest(n, false);
          } catch {
            return null;
          }
        })();
        req?.then(
          (answer) => {
            if (current(seq) && answer.success) applySuccess(rowsOf(answer), n, true, false);
          },
          () => {},
        );
      }
    }
    if (s.viewMode === 'text') runPipeline();
  };

  const setAlpha = (a: number) => {
    const v = Math.max(0, Math.min(1, a));
    writeStored(ALPHA_KEY, String(v));
    set({ alpha: v, fetched: 0 });
    if (S().viewMode === 'text') runPipeline();
  };

  const setSelectedScope = (scope: SearchScope | null) => {
    const before = S().selectedScope;
    const reduced = reduceScope(scope, S().excludedScopes, env.current.disabledRoots);
    set({ selectedScope: reduced });
    if (sameScope(before, reduced)) return;
    cancelDebounce();
    nextSeq();
    const mode = S().viewMode;
    if (mode === 'browse') browse(false);
    else if (mode === 'audio') refetch();
    else runPipeline();
  };

  const applyExclusions = (list: ScopeEntry[]) => {
    if (exclusionKey(list) === exclusionKey(S().excludedScopes)) return;
    set({
      excludedScopes: list,
      selectedScope: reduceScope(S().selectedScope, list, env.current.disabledRoots),
      fetched: 0,
    });
    refetchOrBrowse();
  };

  const setFilters = (f: PropertyFilters | null) => {
    const next = isFilterActive(f) ? f : null;
    if (sameFilters(next, S().filters)) {
      set({ filters: next });
      return;
    }
    set({ filters: next, fetched: 0 });
    refetchOrBrowse();
  };

  const newSeed = () => Math.floor(Math.random() * 1e9);

  const toggleRandomize = () => {
    const on = !S().randomize;
    set(on ? { randomize: true, randomSeed: newSeed() } : { randomize: false });
    refetchOrBrowse();
  };

  const reRoll = () => {
    if (!S().randomize) return;
    set({ randomSeed: newSeed() });
    refetchOrBrowse();
  };

  // --- lock layers ---

  const pushLock = async () => {
    const s = S();
    if (s.viewMode === 'browse') return;
    const label = (s.audioFileName || s.memo?.query || s.query || 'results').trim();
    let answer: SidecarEnvelope;
    try {
      const req =
        s.viewMode === 'text' ? textRequest(s.memo?.query ?? s.query, MAX_ROWS, true) : audioRequest(MAX_ROWS, true);
      if (!req) return;
      answer = await req;
    } catch {
      return;
    }
    if (disposed || !answer.success || !Array.isArray(answer.data)) return;
    const ids = (answer.data as unknown[]).map((x) => (typeof x === 'number' ? x : Number((x as { id?: unknown }).id)));
    if (ids.length === 0) return;
    const stack = S().lockStack;
    const top = stack[stack.length - 1];
    if (top && top.label === label && top.ids.length === ids.length) return;
    set({ lockStack: [...stack, { label, ids: ids.slice(0, MAX_ROWS) }] });
    refetch();
  };

  const truncateLocks = (n: number) => {
    const s = S();
    if (!(n >= 0 && n < s.lockStack.length)) return;
    set({ lockStack: s.lockStack.slice(0, n) });
    if (n === 0 && S().viewMode === 'text' && S().query.trim() === '') clearSearch();
    else refetch();
  };

  // --- paging ---

  const hasMore = () => {
    const s = S();
    if (s.viewMode === 'browse') return s.results.length < s.browseTotal;
    return s.results.length > 0 && !s.exhausted && s.results.length < MAX_ROWS;
  };

  const loadMore = () => {
    const s = S();
    if (s.loading) return;
    if (s.viewMode === 'browse') {
      if (s.browseLoaded >= s.browseTotal) return;
      const seq = nextSeq();
      set({ loading: true });
      let req: Promise<SidecarEnvelope>;
      try {
        req = sidecarBrowse(
          BROWSE_PAGE,
          s.browseLoaded,
          requestScope() ?? undefined,
          isFilterActive(s.filters) ? s.filters : undefined,
          s.randomize,
          s.randomize ? s.randomSeed : undefined,
          s.excludedScopes.length ? s.excludedScopes : undefined,
        );
      } catch {
        set({ loading: false });
        return;
      }
      req.then(
        (answer) => {
          if (!current(seq)) return;
          if (!answer.success) return set({ loading: false });
          const data = (answer.data ?? {}) as { files?: SidecarResult[]; total?: number };
          const rows = (data.files ?? []).map((r) => ({ ...r, score: 0 }));
          const now = S();
          set({
            loading: false,
            results: [...now.results, ...rows],
            browseLoaded: now.browseLoaded + rows.length,
            browseTotal: typeof data.total === 'number' ? data.total : now.browseTotal,
          });
        },
        () => {
          if (current(seq)) set({ loading: false });
        },
      );
      return;
    }
    const from = s.fetched || s.results.length;
    const to = Math.min(from + LOAD_MORE_STEP, MAX_ROWS);
    if (to <= from) return;
    const seq = nextSeq();
    set({ loading: true });
    let req: Promise<SidecarEnvelope> | null;
    const query = s.memo?.query ?? s.query;
    try {
      if (s.viewMode === 'text') {
        req = sidecarSearchText(query, to, searchModeForAlpha(s.memo?.alpha ?? s.alpha), s.memo?.alpha ?? s.alpha, requestScope() ?? undefined, options());
      } else req = audioRequest(to, false);
    } catch {
      req = null;
    }
    if (!req) return set({ loading: false });
    req.then(
      (answer) => {
        if (!current(seq)) return;
        if (!answer.success) return set({ loading: false });
        const rows = rowsOf(answer);
        const now = S();
        const seen = new Set(now.results.map((r) => r.id));
        set({
          loading: false,
          results: [...now.results, ...rows.filter((r) => !seen.has(r.id))],
          fetched: to,
          exhausted: rows.length < to,
          memo: now.memo ? { ...now.memo } : now.memo,
        });
      },
      () => {
        if (current(seq)) set({ loading: false });
      },
    );
  };

  // --- history ---

  const applyEntry = (entry: SearchEntry) => {
    cancelDebounce();
    cancelRetry();
    const s = S();
    const exclusions = env.current.scopeInHistory ? entry.excludedScopes : s.excludedScopes;
    const scope = reduceScope(env.current.scopeInHistory ? entry.scope : s.selectedScope, exclusions, env.current.disabledRoots);
    set({
      restoring: true,
      excludedScopes: [...exclusions],
      selectedScope: scope,
      lockStack: entry.lockStack.map((l) => ({ label: l.label, ids: [...l.ids] })),
      randomize: entry.randomize,
      randomSeed: entry.randomSeed,
      filters: entry.filters,
      audioFile: entry.audioFile,
      audioPath: entry.audioPath,
      audioFileName: entry.audioFileName,
      viewMode: entry.viewMode,
      query: entry.query,
      alpha: entry.alpha,
      resultLimit: RESULT_LIMITS.includes(entry.resultLimit) ? entry.resultLimit : s.resultLimit,
      memo: null,
      fetched: 0,
      error: null,
    });
    pipelineQuery = entry.query;
    set({ restoring: false });
    if (entry.viewMode === 'browse') browse(false);
    else refetch();
  };

  const step = (dir: -1 | 1) => {
    const h = S().history;
    const i = stepTarget(h, dir, env.current.scopeInHistory);
    if (i < 0) return;
    set({ history: { entries: h.entries, index: i } });
    applyEntry(h.entries[i]);
  };

  const captureRecoveryState = (): SearchEntry => {
    const e = entryOf(S().selectedScope);
    if (e.viewMode === 'audio' && e.audioPath === null) {
      return { ...e, viewMode: 'browse', query: '', lockStack: [], audioFile: null, audioFileName: null, audioPath: null };
    }
    return { ...e, audioFile: null };
  };

  const restoreRecoveryState = (section: unknown): boolean => {
    if (!section || typeof section !== 'object') return false;
    const x = section as Record<string, unknown>;
    const ok =
      (x.viewMode === 'browse' || x.viewMode === 'text' || x.viewMode === 'audio') &&
      typeof x.query === 'string' &&
      typeof x.alpha === 'number' &&
      Array.isArray(x.lockStack) &&
      typeof x.randomize === 'boolean' &&
      typeof x.randomSeed === 'number' &&
      typeof x.resultLimit === 'number';
    if (!ok) return false;
    const locks = (x.lockStack as unknown[]).filter(
      (l): l is LockLayer => !!l && typeof (l as LockLayer).label === 'string' && Array.isArray((l as LockLayer).ids),
    );
    applyEntry({
      viewMode: x.viewMode as ViewMode,
      query: x.query as string,
      alpha: Math.max(0, Math.min(1, x.alpha as number)),
      scope: (x.scope as SearchScope | null) ?? null,
      excludedScopes: Array.isArray(x.excludedScopes) ? (x.excludedScopes as ScopeEntry[]) : [],
      lockStack: locks,
      randomize: x.randomize as boolean,
      randomSeed: x.randomSeed as number,
      resultLimit: x.resultLimit as number,
      filters: isFilterActive(x.filters as PropertyFilters) ? (x.filters as PropertyFilters) : null,
      audioFileName: typeof x.audioFileName === 'string' ? x.audioFileName : null,
      audioFile: null,
      audioPath: typeof x.audioPath === 'string' ? x.audioPath : null,
    });
    return true;
  };

  return {
    browse,
    setQuery,
    setResultLimit,
    setAlpha,
    setSelectedScope,
    clearSearch,
    searchAudioFile,
    searchAudioPath,
    setFilters,
    toggleRandomize,
    reRoll,
    pushLock,
    releaseLock: () => truncateLocks(0),
    popLock: () => truncateLocks(S().lockStack.length - 1),
    jumpToLock: (i: number) => truncateLocks(i + 1),
    loadMore,
    hasMore,
    excludeFolders: (list: ScopeEntry[]) => applyExclusions(addExclusions(S().excludedScopes, list)),
    includeFolder: (entry: ScopeEntry) => applyExclusions(removeExclusion(S().excludedScopes, entry)),
    setExcludedScopes: (list: ScopeEntry[]) => applyExclusions([...list]),
    refetchCurrentView: () => {
      set({ fetched: 0 });
      refetchOrBrowse();
    },
    refreshBrowseInBackground: () => browse(true),
    removeResultByPath: (path: string) => {
      const s = S();
      const rows = s.results.filter((r) => r.file_path !== path);
      if (rows.length !== s.results.length) set({ results: rows, browseTotal: Math.max(0, s.browseTotal - 1) });
    },
    restoreResult: (result: SidecarResult) => {
      const s = S();
      if (s.results.some((r) => r.id === result.id || r.file_path === result.file_path)) return;
      set({ results: [result, ...s.results], browseTotal: s.browseTotal + 1 });
    },
    blockAudioSearchWhileWarming: () => set({ error: null, audioEngineWarming: true }),
    clearAudioEngineWarming: () => {
      if (S().audioEngineWarming) set({ audioEngineWarming: false });
    },
    goBack: () => step(-1),
    goForward: () => step(1),
    resetHistory: () => set({ history: emptyHistory }),
    captureRecoveryState,
    restoreRecoveryState,
    revive: () => {
      disposed = false;
    },
    dispose: () => {
      disposed = true;
      cancelDebounce();
      cancelRetry();
    },
  };
}
