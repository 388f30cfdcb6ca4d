// The restoring side of session recovery, run by the application root.
import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../bridge';
import { useWebLogger } from '../diagnostics/webLogger';
import {
  classifyRecoveryText,
  discardRecovery,
  lostSections,
  planRestore,
  createRecoveryStore,
  restoreToast,
  summarizeRecoverySnapshot,
  type RecoverySnapshot,
  type RecoveryStore,
  type RestorePlan,
} from './sessionRecovery';

export interface RestoreTargets {
  /** The page can restore: sidecar ready, no start-up fault, library not empty. */
  ready: boolean;
  restoreSearch(section: unknown): boolean;
  /** Applies the app and preview parts of the plan; answers the pending scroll (or null). */
  applyPlan(plan: RestorePlan): number | null;
  notify(message: string, ok: boolean): void;
  store?: RecoveryStore;
}

export function useSessionRestore(targets: RestoreTargets): void {
  const logger = useWebLogger();
  const bridge = useBridge();
  const [backEndStore] = useState(() => createRecoveryStore(bridge));
  const waiting = useRef<RecoverySnapshot | null>(null);
  const [hasWaiting, setHasWaiting] = useState(false);
  const latest = useRef(targets);
  latest.current = targets;
  const store = targets.store ?? backEndStore;

  // Peek once on mount.
  useEffect(() => {
    if (!bridge.present) return;
    let live = true;
    store.peek().then(
      (text) => {
        if (!live) return;
        const c = classifyRecoveryText(text);
        if (c.state === 'unusable') {
          logger.record('app.recovery_reap', 'INFO', { reason: c.reason });
          void discardRecovery(store);
        } else if (c.state === 'pending' && !waiting.current) {
          waiting.current = c.snapshot;
          setHasWaiting(true);
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!hasWaiting || !targets.ready || !waiting.current) return;
    const snap = waiting.current;
    waiting.current = null;
    setHasWaiting(false);
    void (async () => {
      // Deleted before anything is applied, so a restore is attempted at most once.
      await discardRecovery(store);
      const t = latest.current;
      let searchApplied = false;
      if (snap.sections.search !== undefined) {
        try {
          searchApplied = t.restoreSearch(snap.sections.search) === true;
        } catch {
          searchApplied = false;
        }
      }
      const plan = planRestore(snap);
      let scrollPending: number | null = null;
      try {
        scrollPending = t.applyPlan(plan);
      } catch {
        scrollPending = null;
      }
      const lost = lostSections(snap, plan, searchApplied);
      logger.record('app.recovery_restore', 'INFO', {
        ...summarizeRecoverySnapshot(snap),
        search_applied: searchApplied,
        app_section_ok: plan.appSectionOk,
        auditioned_applied_n: plan.heardIds.length,
        scroll_pending: scrollPending,
        file_ok: plan.fileOk,
        preview_ok: plan.previewOk,
        preview_file_match: plan.previewFileMatch,
        restore_lost: lost.length ? lost.join(',') : null,
      });
      const toast = restoreToast(lost);
      t.notify(toast.message, toast.ok);
    })();
  }, [hasWaiting, targets.ready, store, logger]);
}
