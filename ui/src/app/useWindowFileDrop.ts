// Files dropped on the window: the webview never navigates to them; an audio file dropped on the
// search box searches by example (or waits while the sound model loads).
import { useEffect, useRef, type RefObject } from 'react';
import { useBridge } from '../bridge';
import type { SearchApi } from '../search/context';
import { fileDropPoint, pickAudioPath, pointInRect } from './fileDrop';

export interface WindowFileDropDeps {
  search: Pick<SearchApi, 'blockAudioSearchWhileWarming' | 'searchAudioPath'>;
  library: { modelReady: boolean };
  /** Where a dropped audio file searches by example (the search box). */
  dropZoneRef: RefObject<HTMLElement>;
}

export function useWindowFileDrop(deps: WindowFileDropDeps): void {
  // The listener reads the parts as they are when a file arrives.
  const nowRef = useRef(deps);
  nowRef.current = deps;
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
        const zone = nowRef.current.dropZoneRef.current?.getBoundingClientRect();
        if (!point || !zone || !pointInRect(point, zone)) return;
        const a = nowRef.current;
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
  }, [nowRef, bridge]);
}
