// Runs the search model: holds its state, applies actions through `reduce`, and carries out the
// effects the reducer asks for — sidecar requests, the debounce and model-retry timers and storage
// writes — feeding every outcome back as an action.
import type { SidecarClient, SidecarEnvelope } from '../sidecar/client';
import { readStored, writeStored } from '../util/storage';
import {
  ALPHA_KEY,
  alphaFromStorage,
  BROWSE_PAGE,
  initialModel,
  LIMIT_KEY,
  limitFromStorage,
  reduce,
  searchModeForAlpha,
  type Action,
  type Effect,
  type ModelEnv,
  type SearchModel,
  type SidecarRequest,
} from './searchModel';

export function send(sidecar: SidecarClient, r: SidecarRequest): Promise<SidecarEnvelope> {
  const scope = r.scope ?? undefined;
  switch (r.route) {
    case 'browse':
      return sidecar.browse(
        BROWSE_PAGE,
        r.offset,
        scope,
        r.filters ?? undefined,
        r.shuffle,
        r.seed ?? undefined,
        r.exclusions ?? undefined,
      );
    case 'text':
      return r.idsOnly
        ? sidecar.searchTextIds(r.query, r.topK, searchModeForAlpha(r.alpha), r.alpha, scope, r.options)
        : sidecar.searchText(r.query, r.topK, searchModeForAlpha(r.alpha), r.alpha, scope, r.options);
    case 'audioFile':
      return r.idsOnly ? sidecar.searchAudioIds(r.file, r.topK, scope, r.options) : sidecar.searchAudio(r.file, r.topK, scope, r.options);
    case 'audioPath':
      return r.idsOnly
        ? sidecar.searchAudioPathIds(r.path, r.topK, scope, r.options)
        : sidecar.searchAudioPath(r.path, r.topK, scope, r.options);
  }
}

export interface SearchStore {
  getState(): SearchModel;
  subscribe(listener: () => void): () => void;
  /** Applies the action; resolves once the requests it started have been answered and applied. */
  dispatch(action: Action): Promise<void>;
  start(): void;
  stop(): void;
}

export function createSearchStore(getEnv: () => ModelEnv, sidecar: SidecarClient): SearchStore {
  let state = initialModel(limitFromStorage(readStored(LIMIT_KEY)), alphaFromStorage(readStored(ALPHA_KEY)));
  const listeners = new Set<() => void>();
  let debounce: ReturnType<typeof setTimeout> | null = null;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;

  const clear = (t: ReturnType<typeof setTimeout> | null) => {
    if (t !== null) clearTimeout(t);
    return null;
  };

  const run = (effect: Effect): Promise<void> | null => {
    switch (effect.type) {
      case 'cancelDebounce':
        debounce = clear(debounce);
        return null;
      case 'debounce':
        debounce = clear(debounce);
        debounce = setTimeout(() => {
          debounce = null;
          void dispatch({ type: 'debounceFired' });
        }, effect.ms);
        return null;
      case 'cancelRetry':
        retry = clear(retry);
        return null;
      case 'retry':
        retry = clear(retry);
        retry = setTimeout(() => {
          retry = null;
          void dispatch({ type: 'retryFired' });
        }, effect.ms);
        return null;
      case 'store':
        writeStored(effect.key, effect.value);
        return null;
      case 'request': {
        const { ticket } = effect;
        let answer: Promise<SidecarEnvelope>;
        try {
          answer = send(sidecar, effect.request);
        } catch (error) {
          answer = Promise.reject(error);
        }
        // The answer's own follow-up requests are not waited for.
        return answer.then(
          (a) => {
            void dispatch({ type: 'answered', ticket, answer: a });
          },
          (error: unknown) => {
            void dispatch({ type: 'failed', ticket, error });
          },
        );
      }
    }
  };

  const dispatch = (action: Action): Promise<void> => {
    if (stopped) return Promise.resolve();
    const { state: next, effects } = reduce(state, action, getEnv());
    if (next !== state) {
      state = next;
      for (const l of [...listeners]) l();
    }
    const waits = effects.map(run).filter((p): p is Promise<void> => p !== null);
    return waits.length ? Promise.all(waits).then(() => undefined) : Promise.resolve();
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispatch,
    start() {
      stopped = false;
    },
    stop() {
      stopped = true;
      debounce = clear(debounce);
      retry = clear(retry);
    },
  };
}
