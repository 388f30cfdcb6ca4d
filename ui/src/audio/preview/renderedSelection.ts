// The selection kept rendered with the current settings, so that a drag-out has a file at once: it
// renders a moment after the selection or a setting settles, is checked again when the window gets
// focus or a drag starts (a file removed meanwhile renders again), and with no selection and settings
// that change the sound the whole file is prepared ahead.
import { useCallback, useEffect, useRef } from 'react';
import { regionRenderKey, type RegionCache } from '../../transfer/regionCache';
import { neutral } from '../previewSettings';
import { previewConfig } from './config';
import { usePreview, type PreviewStore } from './previewStore';

export interface RenderedSelection {
  /** The rendered file for the dragged span, when it is ready and was made with today's settings. */
  resolveExportedRegionPath(startMs: number, endMs: number): string | null;
  /** Checks that the rendered file is still there (a drag is about to start). */
  checkRendered(): void;
}

export function useRenderedSelection(store: PreviewStore, regions: RegionCache, fileId: number, filePath: string, sourceHeld: boolean): RenderedSelection {
  const selection = usePreview(store, (s) => s.selection);
  const rate = usePreview(store, (s) => s.rate);
  const preservePitch = usePreview(store, (s) => s.preservePitch);
  const pitch = usePreview(store, (s) => s.pitch);
  const playing = usePreview(store, (s) => s.playing);
  const duration = usePreview(store, (s) => s.duration);
  const renderGeneration = usePreview(store, (s) => s.renderGeneration);
  const renderRequest = useRef(0);
  const checkPending = useRef<string | null>(null);

  useEffect(() => {
    store.dispatch({ type: 'renderCleared' });
    const sel = selection;
    if (!sel || sourceHeld) return;
    const startMs = Math.round(sel.start * 1000);
    const endMs = Math.round(sel.end * 1000);
    if (endMs - startMs < previewConfig.minRenderMs) return;
    const mine = ++renderRequest.current;
    const key = regionRenderKey(fileId, startMs, endMs, rate, preservePitch, pitch);
    const t = setTimeout(() => {
      regions.render(fileId, startMs, endMs, rate, preservePitch, pitch, filePath).then(
        (path) => {
          if (renderRequest.current === mine) store.dispatch({ type: 'rendered', key, path });
        },
        () => {},
      );
    }, previewConfig.renderSelectionMs);
    return () => clearTimeout(t);
  }, [store, regions, selection, fileId, rate, preservePitch, pitch, sourceHeld, renderGeneration, filePath]);

  const resolveExportedRegionPath = useCallback(
    (startMs: number, endMs: number) => {
      const s = store.getState();
      const r = s.rendered;
      if (!r || checkPending.current === r.path) return null;
      return r.key === regionRenderKey(fileId, startMs, endMs, s.rate, s.preservePitch, s.pitch) ? r.path : null;
    },
    [store, fileId],
  );
  const checkRendered = useCallback(() => {
    const r = store.getState().rendered;
    if (!r || checkPending.current === r.path) return;
    checkPending.current = r.path;
    void regions.fileExists(r.path).then((exists) => {
      if (checkPending.current === r.path) checkPending.current = null;
      if (!exists) store.dispatch({ type: 'renderedGone', path: r.path });
    });
  }, [store, regions]);
  useEffect(() => {
    window.addEventListener('focus', checkRendered);
    return () => window.removeEventListener('focus', checkRendered);
  }, [checkRendered]);

  // The whole file prepared ahead when the settings are not neutral.
  useEffect(() => {
    if (selection || sourceHeld || playing || neutral(rate, preservePitch, pitch)) return;
    const endMs = Math.max(1, Math.round(duration * 1000));
    const t = setTimeout(() => {
      const key = regionRenderKey(fileId, 0, endMs, rate, preservePitch, pitch);
      if (regions.cachedPath(key) !== undefined || regions.running()) return;
      regions.prefetch(fileId, 0, endMs, rate, preservePitch, pitch, filePath);
    }, previewConfig.renderAheadMs);
    return () => clearTimeout(t);
  }, [regions, selection, sourceHeld, playing, rate, preservePitch, pitch, duration, fileId, filePath]);

  return { resolveExportedRegionPath, checkRendered };
}
