// Files dropped on the window: the webview never navigates to them; an audio file dropped on the
// search box searches by example (or waits while the sound model loads).
import { useEffect, type MutableRefObject } from 'react';
import { useBridge } from '../bridge';
import { fileDropPoint, pickAudioPath, pointInRect } from './fileDrop';
import type { AppShared } from './slots';

export function useWindowFileDrop(appRef: MutableRefObject<AppShared>): void {
  const bridge = useBridge();
  useEffect(() => {
    let lastPoint: { x: number; y: number } | null = null;
    const prevent = (e: DragEvent) => {
      e.preventDefault();
      lastPoint = { x: e.clientX, y: e.clientY };
    };
    document.addEventListener('dragover', prevent);
    document.addEventListener('drop', prevent);
    let off: (() => void) | null = null;
    let live = true;
    if (bridge.present) {
      void bridge.listen('window:file-drop', (payload) => {
        const path = pickAudioPath(payload);
        if (!path) return;
        const point = fileDropPoint(payload, window.devicePixelRatio) ?? lastPoint;
        const zone = appRef.current.dropZoneRef.current?.getBoundingClientRect();
        if (!point || !zone || !pointInRect(point, zone)) return;
        const a = appRef.current;
        if (!a.library.modelReady) a.search.blockAudioSearchWhileWarming();
        else a.search.searchAudioPath(path);
      }).then((u) => {
        if (live) off = u;
        else u();
      });
    }
    return () => {
      live = false;
      off?.();
      document.removeEventListener('dragover', prevent);
      document.removeEventListener('drop', prevent);
    };
  }, [appRef, bridge]);
}
