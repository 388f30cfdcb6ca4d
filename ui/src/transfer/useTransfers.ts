// The root's transfer wiring: the gesture-start and message listeners, the text-copy watch, the insert
// queue, and the transfer commands the keyboard, the result rows and the preview panel use.
import { createContext, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { useBridge } from '../bridge';
import type { PreferencesApi } from '../prefs/preferences';
import type { ResultRow } from '../results/row';
import { selectionTransferSet } from '../results/selection';
import { copyFilesForTransfer, copyResultFile, createTransferQueue, isSuperseded, useTransferGestures, watchTextCopies } from './gestures';
import { exportErrorText, useRegionCache, type TransferFile } from './regionCache';

/** Transfers of rows that are not the previewed sound. */
export interface TransferCommands {
  /** Copies the multi-selection when it holds several rows, else the first of `files`. */
  copyFiles(files: ResultRow[]): Promise<void>;
  copyFile(file: ResultRow): Promise<void>;
  insertFiles(files: ResultRow[], applyPitchRate: boolean): Promise<void>;
  /** The multi-selection's copy and insert; each answers whether it handled the request. */
  multiCopy(): boolean;
  multiInsert(): boolean;
}

export interface TransferProgress {
  done: number;
  total: number;
}

/** The transfers as the parts below the root reach them. */
export interface TransferPart {
  /** The transfer commands once they are set up (null before, and where the host serves none). */
  commands: TransferCommands | null;
  /** A running multi-file transfer; the page shows the progress cursor meanwhile. */
  progress: TransferProgress | null;
  setProgress(progress: TransferProgress | null): void;
}

export const TransferContext = createContext<TransferPart | null>(null);

export function useTransferPart(): TransferPart {
  const part = useContext(TransferContext);
  if (!part) throw new Error('useTransferPart() outside a TransferContext provider');
  return part;
}

/** What the transfers read of the root: the multi-selection, the rows, the preferences, the reports. */
export interface TransferDeps {
  multiSelection: ReadonlySet<number>;
  search: { results: ResultRow[] };
  prefs: PreferencesApi;
  notify(message: string, ok: boolean): void;
}

export function useTransfers(app: TransferDeps): TransferPart {
  // Setting the commands re-renders the root, so that the rows and the panel offer their controls.
  // Every desktop host serves the transfer commands: nothing is asked of the back end to find out.
  const [commands, setCommands] = useState<TransferCommands | null>(null);
  const [progress, setProgress] = useState<TransferProgress | null>(null);
  const appRef = useRef(app);
  appRef.current = app;
  const regions = useRegionCache();
  const gestures = useTransferGestures();
  const bridge = useBridge();
  useEffect(() => {
    const offStart = gestures.onStart(() => setProgress(null));
    const offMessage = gestures.onMessage((message, ok) => appRef.current.notify(message, ok));
    const offCopies = watchTextCopies(document, gestures);
    const queue = createTransferQueue({ regions, gestures, onProgress: (p) => setProgress(p) });

    const selectionSet = () => {
      const a = appRef.current;
      return selectionTransferSet(a.multiSelection, a.search.results);
    };
    const multiCopy = (): boolean => {
      const set = selectionSet();
      if (set === null) return false;
      if (set === 'stale') {
        gestures.notice('The selection changed - nothing was copied');
        return true;
      }
      const g = gestures.begin();
      const a = appRef.current;
      copyFilesForTransfer(set as TransferFile[], {
        regions,
        gesture: g,
        onProgress: (p) => setProgress(p),
        applyPitchRateToSet: a.prefs.values.multiTransferPitchRate,
      })
        .then(
          () => gestures.report(g.token, 'Copied ' + set.length + ' sounds', true),
          (err) => {
            if (!isSuperseded(err)) gestures.report(g.token, exportErrorText(err) + ' - nothing was copied', false);
          },
        )
        .finally(() => {
          if (g.isCurrent()) setProgress(null);
        });
      return true;
    };
    const multiInsert = (): boolean => {
      const set = selectionSet();
      if (set === null) return false;
      if (set === 'stale') {
        gestures.notice('The selection changed - nothing was sent');
        return true;
      }
      queue.submit(set as TransferFile[], { applyPitchRateToSet: appRef.current.prefs.values.multiTransferPitchRate });
      return true;
    };

    const copyFile = async (file: ResultRow) => {
      const g = gestures.begin();
      try {
        await copyResultFile(file as TransferFile, g, regions);
      } catch (err) {
        if (isSuperseded(err)) throw err;
        throw new Error(exportErrorText(err));
      }
    };
    if (bridge.present) {
      setCommands({
        multiCopy,
        multiInsert,
        copyFile,
        copyFiles: async (files: ResultRow[]) => {
          if (!multiCopy()) {
            const [one] = files;
            if (one) await copyFile(one);
          }
        },
        insertFiles: async (files: ResultRow[], applyPitchRate: boolean) => {
          queue.submit(files as TransferFile[], { applyPitchRateToSet: applyPitchRate });
        },
      });
    }
    return () => {
      offStart();
      offMessage();
      offCopies();
      setCommands(null);
    };
  }, []);
  return useMemo(() => ({ commands, progress, setProgress }), [commands, progress]);
}
