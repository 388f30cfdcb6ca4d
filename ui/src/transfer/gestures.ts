// Transfer gestures: every copy, insert and drag-out takes a token from one page-wide counter; a newer
// gesture supersedes every older one still running, only the newest speaks to the user, and inserts
// wait in a queue that runs one batch at a time.
import type { Bridge } from '../bridge';
import { serviceContext } from '../util/serviceContext';
import {
  exportErrorText,
  needsRender,
  RegionExportError,
  renderForTransfer,
  storedPlaybackSettings,
  neutralSettings,
  TransferNotice,
  transferPaths,
  TransferSupersededError,
  type GestureLike,
  type PlaybackSettings,
  type RegionCache,
  type TransferFile,
} from './regionCache';

export { TransferSupersededError };
export type Gesture = GestureLike;
export type Progress = { done: number; total: number };
export type CopyStatus = 'idle' | 'copying' | 'inserting' | 'done';

export const transferConfig = { doneMs: 1500 };

/**
 * The page's gestures: the counter every copy, insert and drag-out takes its token from, the newest
 * report that spoke, the root's listeners, and the row being dragged out. The page's services hold
 * one (`TransferGesturesContext`); tests create their own.
 */
export class TransferGestures {
  private counter = 0;
  private lastReported = 0;
  private startListener: (() => void) | null = null;
  private messageListener: ((message: string, ok: boolean) => void) | null = null;
  private readonly dragListeners = new Set<(active: boolean) => void>();
  private dragged: TransferFile | null = null;

  begin(): Gesture {
    const token = ++this.counter;
    this.startListener?.();
    return { token, isCurrent: () => this.counter === token };
  }

  /** The newest token handed out so far. */
  watermark(): number {
    return this.counter;
  }

  onStart(listener: () => void): () => void {
    this.startListener = listener;
    return () => {
      if (this.startListener === listener) this.startListener = null;
    };
  }

  onMessage(listener: (message: string, ok: boolean) => void): () => void {
    this.messageListener = listener;
    return () => {
      if (this.messageListener === listener) this.messageListener = null;
    };
  }

  /** Speaks for the gesture `token`, unless a newer gesture already spoke. */
  report(token: number, message: string, ok: boolean): void {
    if (token < this.lastReported) return;
    this.lastReported = token;
    this.messageListener?.(message, ok);
  }

  /** A refusal of its own: a new gesture that says `message`. */
  notice(message: string): void {
    const g = this.begin();
    this.report(g.token, message, false);
  }

  subscribeResultDrag(listener: (active: boolean) => void): () => void {
    this.dragListeners.add(listener);
    return () => void this.dragListeners.delete(listener);
  }

  broadcastResultDrag(active: boolean, row: TransferFile | null = null): void {
    if (!active) this.dragged = null;
    else if (row) this.dragged = row;
    this.dragListeners.forEach((l) => l(active));
  }

  /** The row being dragged out right now. */
  draggedResult(): TransferFile | null {
    return this.dragged;
  }
}

export const [TransferGesturesContext, useTransferGestures] = serviceContext<TransferGestures>('the transfer gestures');

export const isSuperseded = (err: unknown) => err instanceof TransferSupersededError;

export function watchTextCopies(target: Document | HTMLElement, gestures: TransferGestures): () => void {
  const onCopy = () => {
    const el = document.activeElement;
    let copyingText = false;
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
      try {
        copyingText = el.selectionStart !== null && el.selectionEnd !== null && el.selectionEnd > el.selectionStart;
      } catch {
        copyingText = false;
      }
    }
    if (!copyingText) copyingText = (window.getSelection?.()?.toString() ?? '') !== '';
    if (copyingText) gestures.begin();
  };
  target.addEventListener('copy', onCopy, true);
  target.addEventListener('cut', onCopy, true);
  return () => {
    target.removeEventListener('copy', onCopy, true);
    target.removeEventListener('cut', onCopy, true);
  };
}

// --- operations -------------------------------------------------------------------------------------

const baseName = (path: string) => path.split(/[/\\]/).pop() || 'sound.wav';

/**
 * Saves the files through the browser: a library file (the path the row names) as the sidecar serves
 * it, a rendered one from the browser host's downloads. Fails with the first that cannot be fetched.
 */
async function downloadFiles(regions: RegionCache, files: TransferFile[], paths: string[]): Promise<void> {
  for (let i = 0; i < paths.length; i++) {
    const own = files[i] !== undefined && paths[i] === files[i].file_path;
    const response = own
      ? await regions.sidecar.fetch(`/file/${files[i].id}/stream`)
      : await regions.bridge.hostGet('/download/' + encodeURIComponent(baseName(paths[i])));
    if (!response.ok) throw new Error(`${baseName(paths[i])}: ${response.status}`);
    const url = URL.createObjectURL(await response.blob());
    const a = document.createElement('a');
    a.href = url;
    a.download = baseName(paths[i]);
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }
}

/**
 * Puts the files on the clipboard. A browser window has no clipboard for files: there the files are
 * downloaded instead, and the step fails with a sentence that says so (`files` names the rows the
 * paths came from, in the same order).
 */
export async function copyPathsToClipboard(regions: RegionCache, paths: string[], gesture: Gesture, files: TransferFile[] = []): Promise<void> {
  const bridge = regions.bridge;
  if (!gesture.isCurrent()) throw new TransferSupersededError();
  try {
    await bridge.invoke('copy_files_to_clipboard', { paths });
    return;
  } catch (err) {
    if (!gesture.isCurrent()) throw new TransferSupersededError();
    if (bridge.kind !== 'browser') throw new TransferNotice("The sound couldn't be put on the clipboard");
  }
  const what = paths.length === 1 ? 'the sound was' : 'the ' + paths.length + ' sounds were';
  try {
    await downloadFiles(regions, files, paths);
  } catch (err) {
    throw new TransferNotice("A browser window can't put files on the clipboard, and the download failed (" + String(err instanceof Error ? err.message : err) + ')');
  }
  throw new TransferNotice("A browser window can't put files on the clipboard, so " + what + ' downloaded instead');
}

/**
 * Fails with the source class when any library file is no longer on disk, so that a dead path never
 * reaches the clipboard or the DAW.
 *
 * The operations below that render through the page's region cache send the paths to the back end
 * that rendered them (`regions.bridge`).
 */
async function checkLibraryFiles(bridge: Bridge, paths: string[]): Promise<void> {
  if (paths.length === 0) return;
  let missing: unknown;
  try {
    missing = await bridge.invoke('missing_source_paths', { paths });
  } catch (err) {
    throw new RegionExportError('file_unavailable', 'source check failed: ' + String(err instanceof Error ? err.message : err));
  }
  if (!Array.isArray(missing) || !missing.every((p) => typeof p === 'string')) {
    throw new RegionExportError('file_unavailable', 'source check failed: ' + JSON.stringify(missing));
  }
  if (missing.length) throw new RegionExportError('file_unavailable', 'named source no longer exists: ' + missing.join(', '));
}

export async function copyResultFile(file: TransferFile, gesture: Gesture, regions: RegionCache): Promise<void> {
  const s = storedPlaybackSettings();
  let path: string;
  if (needsRender(s.rate, s.preservePitch, s.pitchShift)) {
    path = await regions.render(file.id, 0, Math.max(1, Math.round(Number(file.duration_seconds ?? 0) * 1000)), s.rate, s.preservePitch, s.pitchShift, file.file_path);
  } else {
    path = file.file_path;
    await checkLibraryFiles(regions.bridge, [path]);
  }
  if (!gesture.isCurrent()) throw new TransferSupersededError();
  await copyPathsToClipboard(regions, [path], gesture, [file]);
}

export async function insertToDaw(bridge: Bridge, gesture: Gesture): Promise<string> {
  if (!gesture.isCurrent()) throw new TransferSupersededError();
  const name = await bridge.invoke<unknown>('insert_to_daw');
  return String(name);
}

export function insertErrorText(error: unknown): string {
  if (error instanceof RegionExportError || error instanceof TransferNotice) return exportErrorText(error) + ' - nothing was sent';
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (text.includes('NO_DAW')) return 'No open DAW found. Open Reaper, Pro Tools, Logic, etc. and try again.';
  return "Couldn't insert into the DAW. The sound is on your clipboard — paste it manually.";
}

export async function copyFilesForTransfer(
  files: TransferFile[],
  opts: { regions: RegionCache; gesture: Gesture; onProgress?: (p: Progress) => void; applyPitchRateToSet: boolean },
): Promise<void> {
  const playback = files.length === 1 || opts.applyPitchRateToSet ? storedPlaybackSettings() : neutralSettings;
  const paths = await transferPaths(files, opts);
  // The library files among them (no render) must still exist.
  if (!needsRender(playback.rate, playback.preservePitch, playback.pitchShift)) await checkLibraryFiles(opts.regions.bridge, paths);
  if (paths.length) await copyPathsToClipboard(opts.regions, paths, opts.gesture, files);
}

export async function insertBatch(
  items: Array<{ file: TransferFile; playback: PlaybackSettings }>,
  opts: { regions: RegionCache; gesture: Gesture; onProgress?: (p: Progress) => void },
): Promise<string> {
  const paths = await renderForTransfer(items, opts);
  const own = paths.filter((p, i) => p === items[i].file.file_path && !needsRender(items[i].playback.rate, items[i].playback.preservePitch, items[i].playback.pitchShift));
  const bridge = opts.regions.bridge;
  await checkLibraryFiles(bridge, own);
  await copyPathsToClipboard(opts.regions, paths, opts.gesture, items.map((it) => it.file));
  return insertToDaw(bridge, opts.gesture);
}

// --- the preview panel's copy and insert ---------------------------------------------------------------

export function createCopyInsertController(deps: {
  bridge: Bridge;
  gestures: TransferGestures;
  putSelectionOnClipboard(gesture: Gesture): Promise<void>;
  multiCopy(): boolean;
  multiInsert(): boolean;
  stopPlayback(): void;
  setCopyStatus(s: CopyStatus): void;
  setInsertStatus(s: CopyStatus): void;
}) {
  let latestCopy = 0;
  let latestInsert = 0;
  return {
    async copy(): Promise<void> {
      if (deps.multiCopy()) return;
      const g = deps.gestures.begin();
      latestCopy = g.token;
      deps.setCopyStatus('copying');
      try {
        await deps.putSelectionOnClipboard(g);
      } catch (err) {
        if (latestCopy === g.token) deps.setCopyStatus('idle');
        if (isSuperseded(err)) return;
        deps.gestures.report(g.token, exportErrorText(err) + ' - nothing was copied', false);
        return;
      }
      if (latestCopy !== g.token) return;
      deps.setCopyStatus('done');
      setTimeout(() => latestCopy === g.token && deps.setCopyStatus('idle'), transferConfig.doneMs);
    },
    async insert(): Promise<void> {
      deps.stopPlayback();
      if (deps.multiInsert()) return;
      const g = deps.gestures.begin();
      latestInsert = g.token;
      deps.setInsertStatus('inserting');
      try {
        await deps.putSelectionOnClipboard(g);
      } catch (err) {
        if (latestInsert === g.token) deps.setInsertStatus('idle');
        if (isSuperseded(err)) return;
        deps.gestures.report(g.token, exportErrorText(err) + ' - nothing was sent', false);
        return;
      }
      let name: string;
      try {
        name = await insertToDaw(deps.bridge, g);
      } catch (err) {
        if (latestInsert === g.token) deps.setInsertStatus('idle');
        if (isSuperseded(err)) return;
        deps.gestures.report(g.token, insertErrorText(err), false);
        return;
      }
      if (latestInsert === g.token) {
        deps.setInsertStatus('done');
        setTimeout(() => latestInsert === g.token && deps.setInsertStatus('idle'), transferConfig.doneMs);
      }
      deps.gestures.report(g.token, 'Sent to ' + name, true);
    },
  };
}

// --- the insert queue ----------------------------------------------------------------------------------

interface QueueItem {
  id: number;
  file: TransferFile;
  playback: PlaybackSettings;
  watermark: number;
}

export function createTransferQueue(opts: { regions: RegionCache; gestures: TransferGestures; onProgress(p: Progress | null): void }) {
  const gestures = opts.gestures;
  let busy = false;
  let pending: QueueItem[] = [];
  const plural = (n: number, word: string) => n + ' ' + word + (n === 1 ? '' : 's');

  const run = async (batch: QueueItem[]) => {
    busy = true;
    try {
      const mark = gestures.watermark();
      const kept = batch.filter((it) => it.watermark >= mark);
      const dropped = batch.filter((it) => it.watermark < mark);
      const droppedMark = Math.max(0, ...dropped.map((d) => d.watermark));
      if (kept.length === 0) {
        gestures.report(droppedMark, 'Queued insert cancelled - a newer copy or transfer superseded it', false);
        return;
      }
      const note = dropped.length ? ' - ' + plural(dropped.length, 'earlier queued sound') + ' cancelled by a newer action' : '';
      const g = gestures.begin();
      try {
        const name = await insertBatch(kept, { regions: opts.regions, gesture: g, onProgress: (p) => opts.onProgress(p) });
        gestures.report(g.token, (kept.length > 1 ? 'Sent ' + kept.length + ' sounds to ' + name : 'Sent to ' + name) + note, dropped.length === 0);
      } catch (err) {
        if (isSuperseded(err)) {
          if (dropped.length) gestures.report(droppedMark, 'Queued insert cancelled - a newer copy or transfer superseded it', false);
        } else gestures.report(g.token, insertErrorText(err) + note, false);
      } finally {
        if (g.isCurrent()) opts.onProgress(null);
      }
    } finally {
      busy = false;
      if (pending.length) {
        const next = pending;
        pending = [];
        void run(next);
      }
    }
  };

  const enqueue = (items: QueueItem[]): { started: boolean; pending?: number } => {
    if (items.length === 0) return { started: false, pending: pending.length };
    if (!busy) {
      void run(items);
      return { started: true };
    }
    for (const it of items) {
      const at = pending.findIndex((p) => p.id === it.id);
      if (at >= 0) pending[at] = it;
      else pending.push(it);
    }
    return { started: false, pending: pending.length };
  };

  return {
    submit(files: TransferFile[], o: { applyPitchRateToSet: boolean }): void {
      if (files.length === 0) return;
      const playback = files.length === 1 || o.applyPitchRateToSet ? storedPlaybackSettings() : neutralSettings;
      const watermark = gestures.watermark();
      const answer = enqueue(files.map((file) => ({ id: file.id, file, playback, watermark })));
      if (!answer.started) {
        const n = answer.pending ?? 0;
        gestures.report(watermark, 'Queued ' + n + ' sound' + (n === 1 ? '' : 's') + ' - sending after the current insert', true);
      }
    },
  };
}

// --- drag-out ----------------------------------------------------------------------------------------

export async function startNativeDrag(bridge: Bridge, paths: string[], icon: string, gesture: Gesture): Promise<void> {
  if (!gesture.isCurrent()) throw new TransferSupersededError();
  try {
    await bridge.invoke('drag_files', { paths });
    return;
  } catch (err) {
    if (!gesture.isCurrent()) throw new TransferSupersededError();
    void err;
  }
  await new Promise<void>((resolve, reject) => {
    let settled = false;
    const channel = bridge.channel(() => {
      if (settled) return;
      settled = true;
      channel.close();
      resolve();
    });
    bridge.invoke('plugin:drag|start_drag', { item: paths, image: icon, options: {}, onEvent: channel }).catch((e) => {
      if (settled) return;
      settled = true;
      channel.close();
      reject(e);
    });
  });
}

/**
 * Drags result rows out of the window: renders what needs it, then hands the paths to the native
 * drag. Until the native drag starts, releasing the pointer anywhere, a pointer cancel or Escape
 * cancels the drag.
 */
export async function dragResultsOut(
  row: TransferFile,
  files: TransferFile[],
  icon: string,
  regions: RegionCache,
  gestures: TransferGestures,
  onTransferProgress: ((p: Progress | null) => void) | undefined,
  multiTransferPitchRate: boolean,
): Promise<void> {
  gestures.broadcastResultDrag(true, row);
  const gesture = gestures.begin();
  let cancelled = false;
  const cancel = () => {
    cancelled = true;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') cancel();
  };
  window.addEventListener('pointerup', cancel, true);
  window.addEventListener('pointercancel', cancel, true);
  window.addEventListener('keydown', onKey, true);
  const removeListeners = () => {
    window.removeEventListener('pointerup', cancel, true);
    window.removeEventListener('pointercancel', cancel, true);
    window.removeEventListener('keydown', onKey, true);
  };
  const abandon = () => {
    removeListeners();
    gestures.broadcastResultDrag(false);
    if (gesture.isCurrent()) onTransferProgress?.(null);
  };
  let paths: string[];
  try {
    paths = await transferPaths(files, {
      regions,
      gesture,
      onProgress: files.length > 1 ? onTransferProgress : undefined,
      applyPitchRateToSet: multiTransferPitchRate,
    });
  } catch (err) {
    abandon();
    if (isSuperseded(err)) return;
    const what = files.length > 1 ? 'drag of ' + files.length + ' sounds cancelled' : 'drag cancelled';
    gestures.report(gesture.token, exportErrorText(err) + ' - ' + what, false);
    return;
  }
  if (cancelled || !gesture.isCurrent()) {
    abandon();
    return;
  }
  removeListeners();
  onTransferProgress?.(null);
  try {
    await startNativeDrag(regions.bridge, paths, icon, gesture);
  } catch (err) {
    if (!isSuperseded(err)) {
      console.warn('native drag did not start', err);
      // A page in a browser has no window of the application to drag from: say so plainly.
      if (regions.bridge.kind === 'browser')
        gestures.report(gesture.token, "Sounds can't be dragged out of a browser window - use Copy to download them", false);
    }
  } finally {
    gestures.broadcastResultDrag(false);
  }
}

