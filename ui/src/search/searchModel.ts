// What the page lists, as a reducer: every operation of the search state and every answer of the
// sidecar is an action, and `reduce` turns (state, action) into the next state plus the effects to
// run (requests, timers, storage writes). Nothing here touches the network, timers or storage; the
// store in searchStore.ts runs the effects and feeds their outcomes back as actions.
//
// Stale answers: every listing request carries the `requestSeq` it started with and is applied only
// while that is still current. `loading` follows from the same rule (the current request is still
// outstanding, or a text search waits for the model to load), so a superseded request can never
// leave the spinner on.
import { reduceScope, type ScopeEntry, type SearchScope } from '../scope/model';
import type { SidecarEnvelope } from '../sidecar/client';
import { emptyHistory, pushEntry, stepTarget, type History, type LockLayer, type SearchEntry, type ViewMode } from './history';
import { exclusionKey, isFilterActive, sameFilters, sameScope, type PropertyFilters, type SearchOptions } from './serialize';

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
export const LIMIT_KEY = 'velmo-search-limit';
export const ALPHA_KEY = 'velmo-search-alpha';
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

export function limitFromStorage(raw: string | null): number {
  const n = raw === null ? NaN : Number(raw);
  return RESULT_LIMITS.includes(n) ? n : 50;
}

export function alphaFromStorage(raw: string | null): number {
  if (raw === null || raw.trim() === '') return 0.6;
  const n = Number(raw);
  return Number.isFinite(n) && n >= 0 && n <= 1 ? n : 0.6;
}

/** The search a completed answer belonged to, used to recognise the same search again. */
interface Memo {
  query: string | null;
  alpha: number;
  scope: SearchScope | null;
  filters: PropertyFilters | null;
  exclusions: string;
}

export interface SearchModel {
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
  /** `top_k` of the last completed search; 0 when none or invalidated. */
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
  requestSeq: number;
  /** The `requestSeq` of the listing request still outstanding, or null. */
  inflight: number | null;
  /** A text search was answered "model_loading" and waits for its retry. */
  awaitingRetry: boolean;
  /** The query the text pipeline saw on its last pass. */
  pipelineQuery: string | null;
}

export function initialModel(resultLimit: number, alpha: number): SearchModel {
  return {
    viewMode: 'browse',
    query: '',
    results: [],
    loading: false,
    error: null,
    audioEngineWarming: false,
    resultLimit,
    alpha,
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
    requestSeq: 0,
    inflight: null,
    awaitingRetry: false,
    pipelineQuery: null,
  };
}

// --- requests and effects ---------------------------------------------------------------------

export type SidecarRequest =
  | {
      route: 'browse';
      offset: number;
      scope: SearchScope | null;
      filters: PropertyFilters | null;
      shuffle: boolean;
      seed: number | null;
      exclusions: ScopeEntry[] | null;
    }
  | { route: 'text'; query: string; topK: number; alpha: number; scope: SearchScope | null; options?: SearchOptions; idsOnly: boolean }
  | { route: 'audioFile'; file: File | Blob; topK: number; scope: SearchScope | null; options?: SearchOptions; idsOnly: boolean }
  | { route: 'audioPath'; path: string; topK: number; scope: SearchScope | null; options?: SearchOptions; idsOnly: boolean };

/** What an answer is for; listing tickets carry the `requestSeq` they started with. */
export type Ticket =
  | { kind: 'browse'; seq: number; background: boolean; scope: SearchScope | null }
  | { kind: 'browseMore'; seq: number }
  | { kind: 'text'; seq: number; topK: number; growing: boolean }
  | { kind: 'audio'; seq: number; topK: number }
  | { kind: 'refetch'; seq: number; topK: number; text: boolean }
  | { kind: 'rescope'; seq: number; topK: number }
  | { kind: 'limit'; seq: number; topK: number }
  | { kind: 'more'; seq: number; to: number }
  | { kind: 'lock'; label: string; search: string };

export type Effect =
  | { type: 'request'; request: SidecarRequest; ticket: Ticket }
  | { type: 'debounce'; ms: number }
  | { type: 'cancelDebounce' }
  | { type: 'retry'; ms: number }
  | { type: 'cancelRetry' }
  | { type: 'store'; key: string; value: string };

export type Action =
  | { type: 'browse'; background: boolean }
  | { type: 'setQuery'; text: string }
  | { type: 'setResultLimit'; n: number }
  | { type: 'setAlpha'; alpha: number }
  | { type: 'setScope'; scope: SearchScope | null }
  | { type: 'setExclusions'; list: ScopeEntry[] }
  | { type: 'setFilters'; filters: PropertyFilters | null }
  | { type: 'toggleRandomize'; seed: number }
  | { type: 'reRoll'; seed: number }
  | { type: 'clearSearch' }
  | { type: 'searchAudio'; file: File | Blob | null; path: string | null; name: string }
  | { type: 'pushLock' }
  | { type: 'truncateLocks'; n: number }
  | { type: 'loadMore' }
  | { type: 'refetchCurrentView' }
  | { type: 'removeResultByPath'; path: string }
  | { type: 'restoreResult'; result: SidecarResult }
  | { type: 'blockWarming' }
  | { type: 'clearWarming' }
  | { type: 'step'; dir: -1 | 1 }
  | { type: 'applyEntry'; entry: SearchEntry }
  | { type: 'resetHistory' }
  | { type: 'debounceFired' }
  | { type: 'retryFired' }
  | { type: 'answered'; ticket: Ticket; answer: SidecarEnvelope }
  | { type: 'failed'; ticket: Ticket; error: unknown };

export interface ModelEnv {
  disabledRoots: readonly string[];
  scopeInHistory: boolean;
}

// --- reading the state ------------------------------------------------------------------------

export function requestScope(s: SearchModel, env: ModelEnv): SearchScope | null {
  return reduceScope(s.selectedScope, s.excludedScopes, env.disabledRoots);
}

/** The options of a search request; lock id requests (`forIds`) never shuffle. */
export function searchOptions(s: SearchModel, forIds = false): SearchOptions | undefined {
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
}

export function hasMore(s: SearchModel): boolean {
  if (s.viewMode === 'browse') return s.results.length < s.browseTotal;
  return s.results.length > 0 && !s.exhausted && s.results.length < MAX_ROWS;
}

export function entryOf(s: SearchModel, scope: SearchScope | null = s.selectedScope): SearchEntry {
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
}

/** The session-recovery section: a dropped file cannot come back, so its search is kept as browse. */
export function recoveryEntry(s: SearchModel): SearchEntry {
  const e = entryOf(s);
  if (e.viewMode === 'audio' && e.audioPath === null) {
    return { ...e, viewMode: 'browse', query: '', lockStack: [], audioFile: null, audioFileName: null, audioPath: null };
  }
  return { ...e, audioFile: null };
}

/** Reads a stored recovery section; null when it is not one. */
export function entryFromSection(section: unknown): SearchEntry | null {
  if (!section || typeof section !== 'object') return null;
  const x = section as Record<string, unknown>;
  const ok =
    (x.viewMode === 'browse' || x.viewMode === 'text' || x.viewMode === 'audio') &&
    typeof x.query === 'string' &&
    typeof x.alpha === 'number' &&
    Array.isArray(x.lockStack) &&
    typeof x.randomize === 'boolean' &&
    typeof x.randomSeed === 'number' &&
    typeof x.resultLimit === 'number';
  if (!ok) return null;
  const locks = (x.lockStack as unknown[]).filter(
    (l): l is LockLayer => !!l && typeof (l as LockLayer).label === 'string' && Array.isArray((l as LockLayer).ids),
  );
  return {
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
  };
}

// --- the reducer ------------------------------------------------------------------------------

function rowsOf(env: SidecarEnvelope): SidecarResult[] {
  return Array.isArray(env.data) ? (env.data as SidecarResult[]) : [];
}

function browseRows(answer: SidecarEnvelope): { rows: SidecarResult[]; total: number | null } {
  const data = (answer.data ?? {}) as { files?: SidecarResult[]; total?: number };
  return {
    rows: (data.files ?? []).map((r) => ({ ...r, score: 0 })),
    total: typeof data.total === 'number' ? data.total : null,
  };
}

/**
 * One reduction in progress: the state so far and the effects collected. The steps below are the
 * search state's operations; each reads and replaces `s` and adds effects in the order they run.
 */
class Step {
  effects: Effect[] = [];
  constructor(
    public s: SearchModel,
    readonly env: ModelEnv,
  ) {}

  set(patch: Partial<SearchModel>) {
    const keys = Object.keys(patch) as (keyof SearchModel)[];
    if (keys.some((k) => !Object.is(this.s[k], patch[k]))) this.s = { ...this.s, ...patch };
  }
  emit(effect: Effect) {
    this.effects.push(effect);
  }
  nextSeq(): number {
    this.set({ requestSeq: this.s.requestSeq + 1 });
    return this.s.requestSeq;
  }
  /** Starts a listing request under a new `requestSeq`; its answer is the only one that counts. */
  list(request: SidecarRequest, ticket: (seq: number) => Ticket) {
    const seq = this.nextSeq();
    this.set({ inflight: seq });
    this.emit({ type: 'request', request, ticket: ticket(seq) });
  }
  scope() {
    return requestScope(this.s, this.env);
  }
  current(ticket: Ticket): boolean {
    return !('seq' in ticket) || ticket.seq === this.s.requestSeq;
  }

  // The search the page shows now, as the lock compares it when its ids arrive.
  searchKey(): string {
    const s = this.s;
    return JSON.stringify([
      s.viewMode,
      s.viewMode === 'text' ? (s.memo?.query ?? s.query) : null,
      s.audioPath,
      s.audioFileName,
      s.lockStack.length,
      this.scope(),
      isFilterActive(s.filters) ? s.filters : null,
      exclusionKey(s.excludedScopes),
    ]);
  }

  memoNow(query: string | null): Memo {
    return {
      query,
      alpha: this.s.alpha,
      scope: this.scope(),
      filters: this.s.filters,
      exclusions: exclusionKey(this.s.excludedScopes),
    };
  }

  sameAsMemo(query: string | null): boolean {
    const m = this.s.memo;
    if (!m) return false;
    const now = this.memoNow(query);
    return (
      m.query === now.query &&
      m.alpha === now.alpha &&
      sameScope(m.scope, now.scope) &&
      sameFilters(m.filters, now.filters) &&
      m.exclusions === now.exclusions
    );
  }

  pushHistory(entry: SearchEntry) {
    const h = pushEntry(this.s.history, entry, this.env.scopeInHistory);
    if (h !== this.s.history) this.set({ history: h });
  }

  textRequest(query: string, topK: number, idsOnly: boolean, alpha = this.s.alpha): SidecarRequest {
    return { route: 'text', query, topK, alpha, scope: this.scope(), options: searchOptions(this.s, idsOnly), idsOnly };
  }

  /** The kept example's request, or null when there is none. */
  audioRequest(topK: number, idsOnly: boolean): SidecarRequest | null {
    const s = this.s;
    const common = { topK, scope: this.scope(), options: searchOptions(s, idsOnly), idsOnly };
    if (s.audioPath !== null) return { route: 'audioPath', path: s.audioPath, ...common };
    if (s.audioFile) return { route: 'audioFile', file: s.audioFile, ...common };
    return null;
  }

  /** A completed search replaces the list and becomes the last-searched memo. */
  applySuccess(rows: SidecarResult[], topK: number, growing: boolean, withHistory = true) {
    const s = this.s;
    this.set({
      results: rows,
      resultsGeneration: s.resultsGeneration + 1,
      resultsGenerationPageSize: s.resultsGenerationPageSize + (growing ? 1 : 0),
      fetched: topK,
      exhausted: rows.length < topK,
      memo: this.memoNow(s.viewMode === 'text' ? s.query : null),
    });
    if (withHistory) this.pushHistory(entryOf(this.s));
  }

  /** Cuts the list to the limit without asking; the fetched count follows the rows kept. */
  cutToLimit() {
    const s = this.s;
    this.nextSeq();
    this.set({ results: s.results.slice(0, s.resultLimit), fetched: Math.min(s.fetched, s.resultLimit), exhausted: false });
  }

  cancelTimers() {
    this.emit({ type: 'cancelDebounce' });
    this.emit({ type: 'cancelRetry' });
    this.set({ awaitingRetry: false });
  }

  browse(background: boolean) {
    const s = this.s;
    const scope = this.scope();
    this.list(
      {
        route: 'browse',
        offset: 0,
        scope,
        filters: isFilterActive(s.filters) ? s.filters : null,
        shuffle: s.randomize,
        seed: s.randomize ? s.randomSeed : null,
        exclusions: s.excludedScopes.length ? s.excludedScopes : null,
      },
      (seq) => ({ kind: 'browse', seq, background, scope }),
    );
  }

  refetch() {
    const s = this.s;
    if (s.viewMode === 'browse') return;
    this.set({ fetched: 0 });
    const text = s.viewMode === 'text';
    if (text && s.query.trim() === '') return;
    const topK = s.resultLimit;
    const request = text ? this.textRequest(s.query, topK, false) : this.audioRequest(topK, false);
    if (!request) return;
    this.set({ error: null });
    this.list(request, (seq) => ({ kind: 'refetch', seq, topK, text }));
  }

  refetchOrBrowse() {
    if (this.s.viewMode === 'browse') this.browse(false);
    else this.refetch();
  }

  clearSearch() {
    this.cancelTimers();
    this.set({
      pipelineQuery: '',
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
    this.browse(false);
  }

  /** The text pipeline: a pass after the query, limit, blend, scope or retry tick changed. */
  runPipeline() {
    this.emit({ type: 'cancelDebounce' });
    const s = this.s;
    const queryChanged = s.query !== s.pipelineQuery;
    this.set({ pipelineQuery: s.query });
    if (s.query.trim() === '') {
      this.set({ awaitingRetry: false });
      if (s.viewMode === 'text' && s.lockStack.length === 0) this.clearSearch();
      return;
    }
    this.nextSeq();
    this.set({
      viewMode: 'text',
      fetched: s.viewMode !== 'text' ? 0 : s.fetched,
      audioFile: null,
      audioPath: null,
      audioFileName: null,
    });
    this.emit({ type: 'debounce', ms: queryChanged ? 0 : searchTimings.debounceMs });
  }

  fire() {
    const s = this.s;
    this.set({ awaitingRetry: false });
    const same = this.sameAsMemo(s.query);
    if (same && s.fetched >= s.resultLimit) {
      this.cutToLimit();
      return;
    }
    const growing = same && s.fetched > 0 && s.fetched < s.resultLimit;
    const topK = s.resultLimit;
    this.set({ error: null });
    this.list(this.textRequest(s.query, topK, false), (seq) => ({ kind: 'text', seq, topK, growing }));
  }

  searchAudio(file: File | Blob | null, path: string | null, name: string) {
    this.cancelTimers();
    this.set({
      audioFile: file,
      audioPath: path,
      audioFileName: name,
      memo: null,
      viewMode: 'audio',
      error: null,
      query: '',
      pipelineQuery: '',
      fetched: 0,
      randomize: false,
    });
    const topK = this.s.resultLimit;
    const request = this.audioRequest(topK, false);
    if (request) this.list(request, (seq) => ({ kind: 'audio', seq, topK }));
  }

  setResultLimit(n: number) {
    if (!RESULT_LIMITS.includes(n)) return;
    this.emit({ type: 'store', key: LIMIT_KEY, value: String(n) });
    if (n === this.s.resultLimit) return;
    this.set({ resultLimit: n });
    const s = this.s;
    if (s.viewMode !== 'browse') {
      if (s.fetched >= n) this.cutToLimit();
      else if (s.viewMode === 'audio') {
        const request = this.audioRequest(n, false);
        if (request) this.list(request, (seq) => ({ kind: 'limit', seq, topK: n }));
      }
    }
    if (s.viewMode === 'text') this.runPipeline();
  }

  setAlpha(a: number) {
    const v = Math.max(0, Math.min(1, a));
    // The same blend again (a mode shortcut pressed twice, the same percentage typed) is no change.
    if (v === this.s.alpha) return;
    this.emit({ type: 'store', key: ALPHA_KEY, value: String(v) });
    this.set({ alpha: v, fetched: 0 });
    if (this.s.viewMode === 'text') this.runPipeline();
  }

  setScope(scope: SearchScope | null) {
    const before = this.s.selectedScope;
    const reduced = reduceScope(scope, this.s.excludedScopes, this.env.disabledRoots);
    this.set({ selectedScope: reduced });
    if (sameScope(before, reduced)) return;
    this.emit({ type: 'cancelDebounce' });
    this.nextSeq();
    const mode = this.s.viewMode;
    if (mode === 'browse') this.browse(false);
    else if (mode === 'text') this.runPipeline();
    else {
      const topK = this.s.resultLimit;
      const request = this.audioRequest(topK, false);
      if (request) this.list(request, (seq) => ({ kind: 'rescope', seq, topK }));
    }
  }

  setExclusions(list: ScopeEntry[]) {
    if (exclusionKey(list) === exclusionKey(this.s.excludedScopes)) return;
    this.set({
      excludedScopes: list,
      selectedScope: reduceScope(this.s.selectedScope, list, this.env.disabledRoots),
      fetched: 0,
    });
    this.refetchOrBrowse();
  }

  setFilters(f: PropertyFilters | null) {
    const next = isFilterActive(f) ? f : null;
    const changed = !sameFilters(next, this.s.filters);
    this.set(changed ? { filters: next, fetched: 0 } : { filters: next });
    if (changed) this.refetchOrBrowse();
  }

  pushLock() {
    const s = this.s;
    if (s.viewMode === 'browse') return;
    const label = (s.audioFileName || s.memo?.query || s.query || 'results').trim();
    const request = s.viewMode === 'text' ? this.textRequest(s.memo?.query ?? s.query, MAX_ROWS, true) : this.audioRequest(MAX_ROWS, true);
    if (request) this.emit({ type: 'request', request, ticket: { kind: 'lock', label, search: this.searchKey() } });
  }

  lockAnswered(ticket: Extract<Ticket, { kind: 'lock' }>, answer: SidecarEnvelope) {
    if (!answer.success || !Array.isArray(answer.data)) return;
    // The layer belongs to the search it was asked for: cleared, replaced or narrowed meanwhile, it is dropped.
    if (this.searchKey() !== ticket.search) return;
    const ids = (answer.data as unknown[]).map((x) => (typeof x === 'number' ? x : Number((x as { id?: unknown }).id)));
    if (ids.length === 0) return;
    const stack = this.s.lockStack;
    const top = stack[stack.length - 1];
    if (top && top.label === ticket.label && top.ids.length === ids.length) return;
    this.set({ lockStack: [...stack, { label: ticket.label, ids: ids.slice(0, MAX_ROWS) }] });
    this.refetch();
  }

  truncateLocks(n: number) {
    const s = this.s;
    if (!(n >= 0 && n < s.lockStack.length)) return;
    this.set({ lockStack: s.lockStack.slice(0, n) });
    if (n === 0 && s.viewMode === 'text' && s.query.trim() === '') this.clearSearch();
    else this.refetch();
  }

  loadMore() {
    const s = this.s;
    if (s.loading) return;
    if (s.viewMode === 'browse') {
      if (s.browseLoaded >= s.browseTotal) return;
      this.list(
        {
          route: 'browse',
          offset: s.browseLoaded,
          scope: this.scope(),
          filters: isFilterActive(s.filters) ? s.filters : null,
          shuffle: s.randomize,
          seed: s.randomize ? s.randomSeed : null,
          exclusions: s.excludedScopes.length ? s.excludedScopes : null,
        },
        (seq) => ({ kind: 'browseMore', seq }),
      );
      return;
    }
    const from = s.fetched || s.results.length;
    const to = Math.min(from + LOAD_MORE_STEP, MAX_ROWS);
    if (to <= from) return;
    // Text asks for the last-searched query and blend, not what the box holds now.
    const request =
      s.viewMode === 'text' ? this.textRequest(s.memo?.query ?? s.query, to, false, s.memo?.alpha ?? s.alpha) : this.audioRequest(to, false);
    if (request) this.list(request, (seq) => ({ kind: 'more', seq, to }));
  }

  applyEntry(entry: SearchEntry) {
    this.cancelTimers();
    const s = this.s;
    const inHistory = this.env.scopeInHistory;
    const exclusions = inHistory ? entry.excludedScopes : s.excludedScopes;
    const scope = reduceScope(inHistory ? entry.scope : s.selectedScope, exclusions, this.env.disabledRoots);
    this.set({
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
      pipelineQuery: entry.query,
      alpha: entry.alpha,
      resultLimit: RESULT_LIMITS.includes(entry.resultLimit) ? entry.resultLimit : s.resultLimit,
      memo: null,
      fetched: 0,
      error: null,
    });
    if (entry.viewMode === 'browse') this.browse(false);
    else this.refetch();
  }

  answered(ticket: Ticket, answer: SidecarEnvelope) {
    if (ticket.kind === 'lock') return this.lockAnswered(ticket, answer);
    if (!this.current(ticket)) return;
    this.set({ inflight: null });
    const s = this.s;
    switch (ticket.kind) {
      case 'browse': {
        if (!answer.success) return;
        const { rows, total } = browseRows(answer);
        this.set({
          results: rows,
          resultsGeneration: s.resultsGeneration + (ticket.background ? 0 : 1),
          browseTotal: total ?? rows.length,
          browseLoaded: rows.length,
          viewMode: 'browse',
          fetched: 0,
          audioFile: null,
          audioPath: null,
          audioFileName: null,
        });
        const n = this.s;
        this.pushHistory({
          ...entryOf(n, ticket.scope),
          query: '',
          lockStack: [],
          audioFileName: null,
          audioFile: null,
          audioPath: null,
        });
        return;
      }
      case 'browseMore': {
        if (!answer.success) return;
        const { rows, total } = browseRows(answer);
        this.set({
          results: [...s.results, ...rows],
          browseLoaded: s.browseLoaded + rows.length,
          browseTotal: total ?? s.browseTotal,
        });
        return;
      }
      case 'text':
      case 'audio':
      case 'refetch': {
        const text = ticket.kind === 'text' || (ticket.kind === 'refetch' && ticket.text);
        if (answer.success) {
          if (text) this.emit({ type: 'cancelRetry' });
          this.applySuccess(rowsOf(answer), ticket.topK, ticket.kind === 'text' && ticket.growing);
        } else if (answer.error === 'model_loading') {
          if (text) {
            this.set({ awaitingRetry: true });
            this.emit({ type: 'cancelRetry' });
            this.emit({ type: 'retry', ms: searchTimings.modelRetryMs });
          } else this.set({ audioEngineWarming: true, results: [] });
        } else {
          this.set({ error: answer.error || (text ? 'Search failed' : 'Audio search failed'), results: [] });
        }
        return;
      }
      case 'rescope':
        if (answer.success) this.applySuccess(rowsOf(answer), ticket.topK, false);
        return;
      case 'limit':
        if (answer.success) this.applySuccess(rowsOf(answer), ticket.topK, true, false);
        return;
      case 'more': {
        if (!answer.success) return;
        const rows = rowsOf(answer);
        const seen = new Set(s.results.map((r) => r.id));
        this.set({
          results: [...s.results, ...rows.filter((r) => !seen.has(r.id))],
          fetched: ticket.to,
          exhausted: rows.length < ticket.to,
          memo: s.memo ? { ...this.memoNow(s.memo.query), alpha: s.memo.alpha } : s.memo,
        });
        return;
      }
    }
  }

  failed(ticket: Ticket, error: unknown) {
    if (ticket.kind === 'lock' || !this.current(ticket)) return;
    this.set({ inflight: null });
    // A first search or a new example shows the failure in place of its rows; a refetch keeps them.
    if (ticket.kind === 'text' || ticket.kind === 'audio') this.set({ error: searchErrorText(error), results: [] });
    else if (ticket.kind === 'refetch') this.set({ error: searchErrorText(error) });
  }
}

export function reduce(state: SearchModel, action: Action, env: ModelEnv): { state: SearchModel; effects: Effect[] } {
  const t = new Step(state, env);
  switch (action.type) {
    case 'browse':
      t.browse(action.background);
      break;
    case 'setQuery':
      if (action.text === t.s.query) break;
      t.set({ query: action.text, randomize: false });
      t.runPipeline();
      break;
    case 'setResultLimit':
      t.setResultLimit(action.n);
      break;
    case 'setAlpha':
      t.setAlpha(action.alpha);
      break;
    case 'setScope':
      t.setScope(action.scope);
      break;
    case 'setExclusions':
      t.setExclusions(action.list);
      break;
    case 'setFilters':
      t.setFilters(action.filters);
      break;
    case 'toggleRandomize':
      t.set(t.s.randomize ? { randomize: false } : { randomize: true, randomSeed: action.seed });
      t.refetchOrBrowse();
      break;
    case 'reRoll':
      if (!t.s.randomize) break;
      t.set({ randomSeed: action.seed });
      t.refetchOrBrowse();
      break;
    case 'clearSearch':
      t.clearSearch();
      break;
    case 'searchAudio':
      t.searchAudio(action.file, action.path, action.name);
      break;
    case 'pushLock':
      t.pushLock();
      break;
    case 'truncateLocks':
      t.truncateLocks(action.n);
      break;
    case 'loadMore':
      t.loadMore();
      break;
    case 'refetchCurrentView':
      t.set({ fetched: 0 });
      t.refetchOrBrowse();
      break;
    case 'removeResultByPath': {
      const rows = t.s.results.filter((r) => r.file_path !== action.path);
      if (rows.length !== t.s.results.length) t.set({ results: rows, browseTotal: Math.max(0, t.s.browseTotal - 1) });
      break;
    }
    case 'restoreResult': {
      const r = action.result;
      if (t.s.results.some((x) => x.id === r.id || x.file_path === r.file_path)) break;
      t.set({ results: [r, ...t.s.results], browseTotal: t.s.browseTotal + 1 });
      break;
    }
    case 'blockWarming':
      t.set({ error: null, audioEngineWarming: true });
      break;
    case 'clearWarming':
      if (t.s.audioEngineWarming) t.set({ audioEngineWarming: false });
      break;
    case 'step': {
      const h = t.s.history;
      const i = stepTarget(h, action.dir, env.scopeInHistory);
      if (i < 0) break;
      t.set({ history: { entries: h.entries, index: i } });
      t.applyEntry(h.entries[i]);
      break;
    }
    case 'applyEntry':
      t.applyEntry(action.entry);
      break;
    case 'resetHistory':
      t.set({ history: emptyHistory });
      break;
    case 'debounceFired':
      t.fire();
      break;
    case 'retryFired':
      t.runPipeline();
      break;
    case 'answered':
      t.answered(action.ticket, action.answer);
      break;
    case 'failed':
      t.failed(action.ticket, action.error);
      break;
  }
  // Loading is on exactly while the current listing request is out or a text search waits for its
  // model retry.
  const loading = (t.s.inflight !== null && t.s.inflight === t.s.requestSeq) || t.s.awaitingRetry;
  if (loading !== t.s.loading) t.set({ loading });
  if (t.s.inflight !== null && t.s.inflight !== t.s.requestSeq) t.set({ inflight: null });
  return { state: t.s, effects: t.effects };
}
