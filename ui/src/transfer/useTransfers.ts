// The root's transfer wiring: the gesture-start and message listeners, the text-copy watch, the insert
// queue, and the handles the keyboard, the result rows and the preview panel use.
import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../bridge';
import type { AppShared, ResultRow } from '../app/slots';
import { selectionTransferSet } from '../results/selection';
import { copyFilesForTransfer, copyResultFile, createTransferQueue, isSuperseded, useTransferGestures, watchTextCopies } from './gestures';
import { exportErrorText, useRegionCache, type TransferFile } from './regionCache';

export function useTransfers(app: AppShared): void {
  // Installing the handles re-renders the root, so that the rows and the panel offer their controls.
  // Every desktop host serves the transfer commands: nothing is asked of the back end to find out.
  const [, setServed] = useState(false);
  const appRef = useRef(app);
  appRef.current = app;
  const regions = useRegionCache();
  const gestures = useTransferGestures();
  const bridge = useBridge();
  useEffect(() => {
    const offStart = gestures.onStart(() => appRef.current.setTransferProgress(null));
    const offMessage = gestures.onMessage((message, ok) => appRef.current.notify(message, ok));
    const offCopies = watchTextCopies(document, gestures);
    const queue = createTransferQueue({ regions, gestures, onProgress: (p) => appRef.current.setTransferProgress(p) });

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
        onProgress: (p) => appRef.current.setTransferProgress(p),
        applyPitchRateToSet: a.prefs.values.multiTransferPitchRate,
      })
        .then(
          () => gestures.report(g.token, 'Copied ' + set.length + ' sounds', true),
          (err) => {
            if (!isSuperseded(err)) gestures.report(g.token, exportErrorText(err) + ' - nothing was copied', false);
          },
        )
        .finally(() => {
          if (g.isCurrent()) appRef.current.setTransferProgress(null);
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

    const install = () => {
      const t = appRef.current.handles.current.transfer;
      t.multiCopy = multiCopy;
      t.multiInsert = multiInsert;
      t.copyFile = async (file: ResultRow) => {
        const g = gestures.begin();
        try {
          await copyResultFile(file as TransferFile, g, regions);
        } catch (err) {
          if (isSuperseded(err)) throw err;
          throw new Error(exportErrorText(err));
        }
      };
      t.copyFiles = async (files: ResultRow[]) => {
        if (!multiCopy()) {
          const [one] = files;
          if (one) await t.copyFile!(one);
        }
      };
      t.insertFiles = async (files: ResultRow[], applyPitchRate: boolean) => {
        queue.submit(files as TransferFile[], { applyPitchRateToSet: applyPitchRate });
      };
    };
    if (bridge.present) {
      install();
      setServed(true);
    }
    return () => {
      offStart();
      offMessage();
      offCopies();
      const t = appRef.current.handles.current.transfer;
      delete t.multiCopy;
      delete t.multiInsert;
      delete t.copyFile;
      delete t.copyFiles;
      delete t.insertFiles;
    };
  }, []);
}
