// The update flow: find, download and install new versions through the updater plugin and the back
// end's update commands.
import { useCallback, useEffect, useRef, useState } from 'react';
import { hostDidNotAnswer, useBridge, type Bridge } from '../bridge';
import { errorClass, useWebLogger } from '../diagnostics/webLogger';
import { createPluginUpdater, type DownloadEvent, type UpdateOffer, type Updater } from './updaterPlugin';

export type UpdatePhase = 'idle' | 'checking' | 'upToDate' | 'available' | 'downloading' | 'ready' | 'installing' | 'error';

export interface UpdateState {
  phase: UpdatePhase;
  version: string | null;
  notes: string;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
  errorAfterPrepare: boolean;
}

export const initialUpdateState: UpdateState = {
  phase: 'idle',
  version: null,
  notes: '',
  downloadedBytes: 0,
  totalBytes: null,
  error: null,
  errorAfterPrepare: false,
};

export const APP_VERSION = '1.0.0';

export interface UpdaterConfig {
  checkTimeoutMs: number;
  startupAttempts: number;
  startupRetryMs: number;
  progressStepBytes: number;
}

export const updaterConfig: UpdaterConfig = {
  checkTimeoutMs: 10000,
  startupAttempts: 2,
  startupRetryMs: 30000,
  progressStepBytes: 8 * 1024 * 1024,
};

export type CheckAnswer = 'available' | 'upToDate' | 'error';

export interface UpdaterApi {
  state: UpdateState;
  checkNow(): Promise<CheckAnswer>;
  download(): Promise<void>;
  installAndRestart(): Promise<void>;
  retry(): Promise<unknown>;
  relaunchApp(): Promise<void>;
  dismiss(): void;
}

// What the dialog says when a step fails; the failure itself (which may name internal commands)
// goes to the diagnostic record.
export const updateErrorTexts = {
  check: "Velmo couldn't check for updates right now.",
  download: "The update couldn't be downloaded.",
  install: "The update couldn't be installed.",
} as const;

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message || err.name;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

/**
 * Relaunches the application. A relaunch that worked ends this process, so its call is never
 * answered: in the desktop host the page goes with the process, in the browser host the dropped
 * connection rejects the call. Neither is a failure; the promise then stays pending, as the page
 * has nothing more to do. Only a refusal the back end sent (the new copy did not start) rejects.
 */
async function relaunch(bridge: Bridge): Promise<void> {
  try {
    await bridge.invoke('relaunch_app');
  } catch (err) {
    if (hostDidNotAnswer(err)) return new Promise<void>(() => {});
    throw err;
  }
}

function eventData(e: DownloadEvent): Record<string, unknown> {
  const data = (e as { data?: unknown }).data;
  if (data && typeof data === 'object') return data as Record<string, unknown>;
  return e as unknown as Record<string, unknown>;
}

/**
 * Turns the download's events into state changes: the total from "Started", the running count
 * reported each time it has grown by `step` bytes since the last report, and once more at "Finished".
 */
export function createProgressTracker(
  step: number,
  report: (patch: Pick<Partial<UpdateState>, 'totalBytes' | 'downloadedBytes'>) => void,
) {
  let count = 0;
  let reported = 0;
  return {
    count: () => count,
    onEvent(e: DownloadEvent) {
      const data = eventData(e);
      if (e.event === 'Started') {
        const total = data.contentLength;
        report({ totalBytes: typeof total === 'number' ? total : null });
      } else if (e.event === 'Progress') {
        const chunk = data.chunkLength;
        if (typeof chunk === 'number' && chunk > 0) count += chunk;
        if (count - reported >= step) {
          reported = count;
          report({ downloadedBytes: count });
        }
      } else if (e.event === 'Finished') {
        reported = count;
        report({ downloadedBytes: count });
      }
    },
  };
}

export function useUpdater(startupReady: boolean, given?: Updater): UpdaterApi {
  const logger = useWebLogger();
  const bridge = useBridge();
  const [pluginUpdater] = useState(() => createPluginUpdater(bridge));
  const updater = given ?? pluginUpdater;
  const [state, setStateRaw] = useState<UpdateState>(initialUpdateState);
  const stateRef = useRef(state);
  const offerRef = useRef<UpdateOffer | null>(null);
  const live = useRef(true);
  const startupTimer = useRef<(() => void) | null>(null);

  const setState = useCallback((patch: Partial<UpdateState>, log = true) => {
    const next = { ...stateRef.current, ...patch };
    stateRef.current = next;
    if (live.current) setStateRaw(next);
    if (log && patch.phase) logger.record('updater.phase', 'INFO', { phase: patch.phase });
  }, [logger]);

  const check = useCallback(
    async (startup: boolean): Promise<CheckAnswer> => {
      if (!startup) setState({ phase: 'checking', error: null, errorAfterPrepare: false });
      try {
        const offer = await updater.check({ timeout: updaterConfig.checkTimeoutMs });
        if (offer) {
          const previous = offerRef.current;
          if (previous && previous !== offer) previous.close().catch(() => {});
          offerRef.current = offer;
          setState({ phase: 'available', version: offer.version, notes: offer.body ?? '', error: null });
          return 'available';
        }
        setState({ phase: startup ? 'idle' : 'upToDate', error: null });
        return 'upToDate';
      } catch (err) {
        logger.record('updater.error', 'ERROR', {
          phase: startup ? 'startup_check' : 'check',
          error_class: errorClass(err),
          after_prepare: false,
          detail: errorText(err),
        });
        if (startup) {
          console.warn('[velmo-updater] startup check failed:', err);
        } else {
          setState({ phase: 'error', error: updateErrorTexts.check, errorAfterPrepare: false });
        }
        return 'error';
      }
    },
    [setState, updater, logger],
  );

  const checkNow = useCallback(() => check(false), [check]);

  const download = useCallback(async () => {
    const offer = offerRef.current;
    if (!offer) return;
    setState({ phase: 'downloading', downloadedBytes: 0, totalBytes: null, error: null });
    const tracker = createProgressTracker(updaterConfig.progressStepBytes, (patch) => setState(patch, false));
    try {
      await offer.download(tracker.onEvent);
      setState({ phase: 'ready', downloadedBytes: tracker.count() });
    } catch (err) {
      logger.record('updater.error', 'ERROR', {
        phase: 'download',
        error_class: errorClass(err),
        after_prepare: false,
        detail: errorText(err),
      });
      setState({ phase: 'error', error: updateErrorTexts.download, errorAfterPrepare: false });
    }
  }, [setState, logger]);

  const installAndRestart = useCallback(async () => {
    const offer = offerRef.current;
    if (!offer) return;
    setState({ phase: 'installing', error: null });
    let prepared = false;
    try {
      await bridge.invoke('prepare_for_update');
      prepared = true;
      await offer.install();
      await relaunch(bridge);
    } catch (err) {
      logger.record('updater.error', 'ERROR', {
        phase: 'install',
        error_class: errorClass(err),
        after_prepare: prepared,
        detail: errorText(err),
      });
      setState({ phase: 'error', error: updateErrorTexts.install, errorAfterPrepare: prepared });
    }
  }, [setState, logger, bridge]);

  const retry = useCallback(() => {
    if (offerRef.current && !stateRef.current.errorAfterPrepare) return download();
    return check(false);
  }, [check, download]);

  const relaunchApp = useCallback(async () => {
    try {
      await relaunch(bridge);
    } catch (err) {
      logger.record('updater.error', 'ERROR', {
        phase: 'relaunch',
        error_class: errorClass(err),
        after_prepare: true,
        detail: errorText(err),
      });
      console.error('[velmo-updater] relaunch failed:', err);
    }
  }, [logger, bridge]);

  const dismiss = useCallback(() => {
    const s = stateRef.current;
    if (s.phase === 'upToDate' || s.phase === 'checking') setState({ phase: 'idle' }, false);
    else if (s.phase === 'error' && !s.errorAfterPrepare)
      setState({ phase: offerRef.current ? 'available' : 'idle', error: null }, false);
  }, [setState]);

  // The start-up check: once, the first time the page is ready, with one more try 30 s after an error.
  const startupDone = useRef(false);
  useEffect(() => {
    if (!startupReady || startupDone.current) return;
    startupDone.current = true;
    let attempts = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const run = async () => {
      attempts++;
      const answer = await check(true);
      if (answer === 'error' && attempts < updaterConfig.startupAttempts && live.current) {
        timer = setTimeout(() => void run(), updaterConfig.startupRetryMs);
      }
    };
    void run();
    startupTimer.current = () => {
      if (timer !== null) clearTimeout(timer);
    };
  }, [startupReady, check]);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      startupTimer.current?.();
    };
  }, []);

  return { state, checkNow, download, installAndRestart, retry, relaunchApp, dismiss };
}
