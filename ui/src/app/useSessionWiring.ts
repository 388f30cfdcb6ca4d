// What the root does around result sets and session recovery: the recovery sections it owns, the
// session restore with its pending scroll offset, the heard set that a new search empties, and the
// focus and scroll position that a new result set resets.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import { useRecoverySections, type PreviewSection } from '../recovery/sessionRecovery';
import { useSessionRestore } from '../recovery/useSessionRestore';
import { rootConfig } from './rootConfig';
import type { ResultRow } from '../results/row';
import type { AppShared } from './slots';

export interface SessionWiringDeps {
  appRef: MutableRefObject<AppShared>;
  /** The page may restore now (the sidecar answers, no fault, a library exists). */
  ready: boolean;
  modeRef: MutableRefObject<'search' | 'builder'>;
  restoreSelection(file: ResultRow, preview: PreviewSection | null): void;
}

export function useSessionWiring({ appRef, ready, modeRef, restoreSelection }: SessionWiringDeps): void {
  const app = appRef.current;
  const { search } = app;
  const recovery = useRecoverySections();

  // Session recovery: the sections this root owns.
  useEffect(() => {
    const offSearch = recovery.register('search', () => appRef.current.search.captureRecoveryState());
    const offApp = recovery.register('app', () => {
      const a = appRef.current;
      return {
        selectedFile: a.selectedFile,
        auditionedIds: [...a.auditionedIds],
        mode: modeRef.current,
        resultsScrollTop: a.resultsScrollRef.current?.scrollTop ?? 0,
      };
    });
    return () => {
      offSearch();
      offApp();
    };
  }, [appRef, modeRef, recovery]);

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
    const region = appRef.current.resultsScrollRef.current;
    const max = region ? region.scrollHeight - region.clientHeight : 0;
    if (appRef.current.search.resultsGeneration > p.generation && region && max > 0) {
      region.scrollTop = Math.min(p.top, max);
      pendingScroll.current = null;
      return 'done';
    }
    return 'waiting';
  }, [appRef]);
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
    restoreSearch: (section) => appRef.current.search.restoreRecoveryState(section),
    applyPlan: (plan) => {
      const a = appRef.current;
      if (plan.heardIds.length) {
        a.setAuditionedIds(new Set(plan.heardIds));
        skipHeardClear.current = true;
      }
      if (plan.mode) modeRef.current = plan.mode;
      if (plan.selectedFile) restoreSelection(plan.selectedFile, plan.preview ?? null);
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
    notify: app.notify,
  });

  // A new query or a new audio example starts a new heard set (narrowing, locking or refetching
  // the same search keeps it), except once right after a restore brought one back.
  const lastHeardKey = useRef({ query: search.query, audio: search.audioFileName });
  useEffect(() => {
    const prev = lastHeardKey.current;
    if (prev.query === search.query && prev.audio === search.audioFileName) return;
    lastHeardKey.current = { query: search.query, audio: search.audioFileName };
    if (skipHeardClear.current) skipHeardClear.current = false;
    else if (appRef.current.auditionedIds.size) appRef.current.setAuditionedIds(new Set());
  }, [search.query, search.audioFileName, appRef]);

  // A new result set: the pending scroll may claim it; otherwise focus is cleared and, by
  // preference, the list returns to the top.
  const lastGeneration = useRef(search.resultsGeneration);
  useEffect(() => {
    if (search.resultsGeneration === lastGeneration.current) return;
    lastGeneration.current = search.resultsGeneration;
    if (pendingScroll.current && checkPendingScroll() === 'done') return;
    const a = appRef.current;
    if (a.prefs.values.resultsScrollToTop) {
      a.setFocusedIndex(null);
      if (a.resultsScrollRef.current) a.resultsScrollRef.current.scrollTop = 0;
    }
  }, [search.resultsGeneration, checkPendingScroll, appRef]);

  // The focused row survives a change of the results only while it is still the same file.
  const focusedId = useRef<number | null>(null);
  useEffect(() => {
    const a = appRef.current;
    focusedId.current = a.focusedIndex === null ? null : (a.search.results[a.focusedIndex]?.id ?? null);
  }, [app.focusedIndex, appRef]);
  useEffect(() => {
    const a = appRef.current;
    const index = a.focusedIndex;
    if (index === null) return;
    if (search.results[index]?.id !== focusedId.current) {
      a.setFocusedIndex(null);
      focusedId.current = null;
    }
  }, [search.results, appRef]);
}
