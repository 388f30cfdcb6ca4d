// What row gestures do to the selection and playback (fast preview, hold-preview, double click), and
// when a played row counts as heard.
import { useLayoutEffect, useMemo, useRef } from 'react';
import type { PageCommands } from '../app/pageCommands';
import type { PreferencesApi } from '../prefs/preferences';
import type { ResultRow } from './row';

export const auditionConfig = { heardMaxSeconds: 0.6, heardShare: 0.35, doubleClickGuardMs: 500 };

/** Seconds of playback after which a file counts as heard in fast preview. */
export function heardThreshold(durationSeconds: number): number {
  return Math.min(auditionConfig.heardMaxSeconds, Math.max(0, durationSeconds) * auditionConfig.heardShare);
}

interface Pending {
  fileId: number;
  first: number | null;
  need: number;
}

/** Playback reports of the preview panel turned into the heard set and the transport-idle flag. */
export class AuditionTracker {
  transportIdle = true;
  private pending: Pending | null = null;
  addHeard: (id: number) => void = () => {};

  /** Playback started or stopped; `target` is the held file, else the selected file. */
  onPlayingChange(playing: boolean, target: ResultRow | null, fastPreview: boolean): void {
    if (!playing || !target) return;
    this.transportIdle = false;
    if (fastPreview) {
      if (this.pending?.fileId !== target.id) {
        this.pending = { fileId: target.id, first: null, need: heardThreshold(target.duration_seconds ?? 0) };
      }
    } else this.addHeard(target.id);
  }

  onProgress(position: number): void {
    const p = this.pending;
    if (!p) return;
    if (p.first === null) {
      p.first = position;
      if (p.need > 0) return;
    }
    if (position - p.first >= p.need) {
      this.pending = null;
      this.addHeard(p.fileId);
    }
  }

  onTransportStop(): void {
    this.transportIdle = true;
  }

  dropPending(): void {
    this.pending = null;
  }
}

/** What the row gestures read and change: the selection, the heard rows, the focus, the preview's commands. */
export interface RowGestureDeps {
  selectedFile: ResultRow | null;
  peekFile: ResultRow | null;
  playing: boolean;
  prefs: PreferencesApi;
  auditionedIds: ReadonlySet<number>;
  setAuditionedIds(ids: Set<number>): void;
  setFocusedIndex(i: number | null): void;
  select(file: ResultRow | null, autoPlay?: boolean): void;
  startHold(file: ResultRow, fromKeyboard?: boolean): void;
  endHold(commit: boolean): void;
  commands: Pick<PageCommands, 'preview'>;
}

export function useRowGestures(deps: RowGestureDeps, tracker: AuditionTracker, collapse: (id: number) => void) {
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const lastClick = useRef<{ id: number; at: number } | null>(null);

  tracker.addHeard = (id) => {
    const a = depsRef.current;
    if (a.auditionedIds.has(id)) return;
    a.setAuditionedIds(new Set([...a.auditionedIds, id]));
  };

  // Playback reports: the panel's playing flag, and no selection means an idle transport. Heard in
  // the commit that draws them: React runs passive effects in a later task when a render runs over
  // its frame, and a click handled in between would see an idle transport beside a row drawn
  // playing (and select that row at rest instead of only moving the focus).
  useLayoutEffect(() => {
    const a = depsRef.current;
    tracker.onPlayingChange(deps.playing, a.peekFile ?? a.selectedFile, a.prefs.values.fastPreview);
  }, [deps.playing, tracker]);
  useLayoutEffect(() => {
    if (!deps.selectedFile) tracker.onTransportStop();
  }, [deps.selectedFile, tracker]);

  return useMemo(() => {
    const select = (file: ResultRow, auto: boolean) => {
      tracker.dropPending();
      depsRef.current.select(file, auto);
    };
    return {
      onSelect: (file: ResultRow) => select(file, true),
      onPreview: (file: ResultRow, index: number) => {
        const a = depsRef.current;
        const now = Date.now();
        const prev = lastClick.current;
        lastClick.current = { id: file.id, at: now };
        collapse(file.id);
        if (a.prefs.values.fastPreview) {
          if (a.selectedFile?.id === file.id) {
            if (prev && prev.id === file.id && now - prev.at < auditionConfig.doubleClickGuardMs) return;
            a.commands.preview.current?.playPause();
          } else select(file, true);
          return;
        }
        if (!tracker.transportIdle) a.setFocusedIndex(index);
        else select(file, false);
      },
      onActivate: (file: ResultRow) => {
        const a = depsRef.current;
        if (a.selectedFile?.id === file.id) {
          if (!a.playing) a.commands.preview.current?.playPause();
        } else select(file, true);
      },
      onTempPreview: (file: ResultRow) => depsRef.current.startHold(file),
      onEndTempPreview: (options?: { commit?: boolean }) => depsRef.current.endHold(options?.commit === true),
      onPlayPause: () => depsRef.current.commands.preview.current?.playPause(),
    };
  }, [tracker, collapse]);
}
