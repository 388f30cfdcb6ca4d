// What the root does around result sets and session recovery: the recovery sections it owns, the
// session restore with its pending scroll offset, the heard set that a new search empties, and the
// focus and scroll position that a new result set resets.
import { useCallback, useEffect, useRef, useState, type MutableRefObject, type RefObject } from 'react';
import type { PreferencesApi } from '../prefs/preferences';
import { useRecoverySections } from '../recovery/sessionRecovery';
import { useSessionRestore } from '../recovery/useSessionRestore';
import type { SearchApi } from '../search/context';
import { rootConfig } from './rootConfig';
import type { SelectionPart } from './useSelection';

export interface SessionWiringDeps {
  search: SearchApi;
  selection: Pick<
    SelectionPart,
    'selectedFile' | 'auditionedIds' | 'setAuditionedIds' | 'focusedIndex' | 'setFocusedIndex' | 'restoreSelection'
  >;
  prefs: PreferencesApi;
  notify(message: string, ok: boolean): void;
  resultsScrollRef: RefObject<HTMLDivElement>;
  /** The page may restore now (the sidecar answers, no fault, a library exists). */
  ready: boolean;
  modeRef: MutableRefObject<'search' | 'builder'>;
}

export function useSessionWiring(deps: SessionWiringDeps): void {
  // Handlers and effects read the parts as they are when they run.
  const nowRef = useRef(deps);
  nowRef.current = deps;
  const { search, ready, modeRef } = deps;
  const recovery = useRecoverySections();

  // Session recovery: the sections this root owns.
  useEffect(() => {
    const offSearch = recovery.register('search', () => nowRef.current.search.captureRecoveryState());
    const offApp = recovery.register('app', () => {
      const a = nowRef.current;
      return {
        selectedFile: a.selection.selectedFile,
        auditionedIds: [...a.selection.auditionedIds],
        mode: modeRef.current,
        resultsScrollTop: a.resultsScrollRef.current?.scrollTop ?? 0,
      };
    });
    return () => {
      offSearch();
      offApp();
    };
  }, [nowRef, modeRef, recovery]);

  // Pending scroll from a restore: applied to the first result set after it that can scroll.
  const pendingScroll = useRef<{ top: number; generation: number; expiry: number } | null>(null);
  const [scrollTick, setScrollTick] = useState(0);
  const checkPendingScroll = useCallback((): 'waiting' | 'done' | 'expired' | 'none' => {
    const p = pendingScroll.current;
    if (!p) return 'none';
    if (Date.now() > p.expiry) {
      pendingScroll.current = null;
      return 'expired';
    }
    const region = nowRef.current.resultsScrollRef.current;
    const max = region ? region.scrollHeight - region.clientHeight : 0;
    if (nowRef.current.search.resultsGeneration > p.generation && region && max > 0) {
      region.scrollTop = Math.min(p.top, max);
      pendingScroll.current = null;
      return 'done';
    }
    return 'waiting';
  }, [nowRef]);
  useEffect(() => {
    if (!pendingScroll.current) return;
    const t = setInterval(() => {
      if (checkPendingScroll() !== 'waiting') clearInterval(t);
    }, rootConfig.pendingScrollTickMs);
    return () => clearInterval(t);
  }, [scrollTick, checkPendingScroll]);

  const skipHeardClear = useRef(false);
  useSessionRestore({
    ready,
    restoreSearch: (section) => nowRef.current.search.restoreRecoveryState(section),
    applyPlan: (plan) => {
      const a = nowRef.current;
      if (plan.heardIds.length) {
        a.selection.setAuditionedIds(new Set(plan.heardIds));
        skipHeardClear.current = true;
      }
      if (plan.mode) modeRef.current = plan.mode;
      if (plan.selectedFile) a.selection.restoreSelection(plan.selectedFile, plan.preview ?? null);
      if (plan.scrollTop !== null) {
        pendingScroll.current = {
          top: plan.scrollTop,
          generation: a.search.resultsGeneration,
          expiry: Date.now() + rootConfig.pendingScrollExpiryMs,
        };
        setScrollTick((n) => n + 1);
      }
      return plan.scrollTop;
    },
    notify: deps.notify,
  });

  // A new query or a new audio example starts a new heard set (narrowing, locking or refetching
  // the same search keeps it), except once right after a restore brought one back.
  const lastHeardKey = useRef({ query: search.query, audio: search.audioFileName });
  useEffect(() => {
    const prev = lastHeardKey.current;
    if (prev.query === search.query && prev.audio === search.audioFileName) return;
    lastHeardKey.current = { query: search.query, audio: search.audioFileName };
    if (skipHeardClear.current) skipHeardClear.current = false;
    else if (nowRef.current.selection.auditionedIds.size) nowRef.current.selection.setAuditionedIds(new Set());
  }, [search.query, search.audioFileName, nowRef]);

  // A search or a page of results starting shows the spinner and the disabled "Loading..." button:
  // their style and layout are worked out in a task of their own right after the request is sent,
  // while the sidecar is at work. Left pending, they were the browser's first work when the
  // answer's body came in, before the page could read it, and a frame that begins in that gap
  // cannot show the answer.
  useEffect(() => {
    if (!search.loading) return undefined;
    const settle = setTimeout(() => void nowRef.current.resultsScrollRef.current?.offsetHeight, 0);
    return () => clearTimeout(settle);
  }, [search.loading, nowRef]);

  // A new result set: the pending scroll may claim it; otherwise focus is cleared and, by
  // preference, the list returns to the top.
  const lastGeneration = useRef(search.resultsGeneration);
  useEffect(() => {
    if (search.resultsGeneration === lastGeneration.current) return;
    lastGeneration.current = search.resultsGeneration;
    if (pendingScroll.current && checkPendingScroll() === 'done') return;
    const a = nowRef.current;
    if (a.prefs.values.resultsScrollToTop) {
      a.selection.setFocusedIndex(null);
      if (a.resultsScrollRef.current) a.resultsScrollRef.current.scrollTop = 0;
    }
  }, [search.resultsGeneration, checkPendingScroll, nowRef]);

  // The focused row survives a change of the results only while it is still the same file.
  const focusedId = useRef<number | null>(null);
  useEffect(() => {
    const a = nowRef.current;
    const index = a.selection.focusedIndex;
    focusedId.current = index === null ? null : (a.search.results[index]?.id ?? null);
  }, [deps.selection.focusedIndex, nowRef]);
  useEffect(() => {
    const a = nowRef.current;
    const index = a.selection.focusedIndex;
    if (index === null) return;
    if (search.results[index]?.id !== focusedId.current) {
      a.selection.setFocusedIndex(null);
      focusedId.current = null;
    }
  }, [search.results, nowRef]);
}
