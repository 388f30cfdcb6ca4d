// The preview panel's rules as a pure reducer: playback settings and their storage, loop, the
// selection and its rendered file, the view's reports (playing, duration, zoom, window, detail),
// the unavailable mark and its retry, the held engine after a session restore, the value editors
// and the copy and insert states. `reduce` answers the next state and the effects it asks for;
// previewStore.ts carries them out (the view's commands, storage, the root's reports).
import type { DetailState } from '../analysis';
import { enginePitch, roundPitch, stepRate, stepVolume, windowTimeText } from '../previewSettings';
import type { ZoomReport } from '../waveDraw';
import type { Selection } from '../waveform/types';
import type { CopyStatus } from '../../transfer/gestures';
import type { Reason } from './texts';

export const VOLUME_KEY = 'velmo-volume';
export const RATE_KEY = 'velmo-rate';
export const PITCH_KEY = 'velmo-pitch-shift';
export const PRESERVE_PITCH_KEY = 'velmo-preserve-pitch';
export const NORMALIZE_KEY = 'velmo-waveform-normalize';

export const initialZoom: ZoomReport = { stage: 0, multiplier: 1, canZoomIn: true, canZoomOut: false };

export interface PreviewModel {
  volume: number;
  rate: number;
  /** Semitones; the engine hears 0 while pitch is linked to rate (see `enginePitch`). */
  pitch: number;
  preservePitch: boolean;
  loopRegion: boolean;
  loopFile: boolean;
  normalize: boolean;
  playing: boolean;
  duration: number;
  selection: Selection | null;
  /** The selection rendered with the settings of `key`, ready to be dragged out. */
  rendered: { key: string; path: string } | null;
  /** Raised when a rendered file went missing: the selection is rendered again. */
  renderGeneration: number;
  unavailable: { fileId: number; reason: Reason } | null;
  /** Retries belong to the file they were made for: another file starts at view 0. */
  retry: { fileId: number; view: number; play: boolean };
  zoom: ZoomReport;
  viewWindow: { start: number; end: number } | null;
  detail: DetailState | null;
  /** The file each hold of a restored selection was released for (the engine, the source renders). */
  hold: { engine: number | null; source: number | null };
  editing: 'rate' | 'pitch' | null;
  copyStatus: CopyStatus;
  insertStatus: CopyStatus;
}

/** What a panel starts with: the stored and restored settings, and the file's listed duration. */
export type InitialPreview = Pick<PreviewModel, 'duration' | 'volume' | 'rate' | 'pitch' | 'preservePitch' | 'loopRegion' | 'loopFile' | 'normalize'> & {
  fileId: number;
};

export function initialPreviewModel(i: InitialPreview): PreviewModel {
  return {
    volume: i.volume,
    rate: i.rate,
    pitch: i.pitch,
    preservePitch: i.preservePitch,
    loopRegion: i.loopRegion,
    loopFile: i.loopFile,
    normalize: i.normalize,
    playing: false,
    duration: i.duration,
    selection: null,
    rendered: null,
    renderGeneration: 0,
    unavailable: null,
    retry: { fileId: i.fileId, view: 0, play: false },
    zoom: initialZoom,
    viewWindow: null,
    detail: null,
    hold: { engine: null, source: null },
    editing: null,
    copyStatus: 'idle',
    insertStatus: 'idle',
  };
}

/** When a setting is stored: at once (a slider, a click) or after the key repeats settle. */
export type StoreWhen = 'now' | 'later';

export type Action =
  | { type: 'fileChanged'; duration: number }
  | { type: 'setVolume'; volume: number; store: StoreWhen }
  | { type: 'setRate'; rate: number; store: StoreWhen }
  | { type: 'setPitch'; pitch: number; store: StoreWhen }
  | { type: 'stepVolume'; step: number }
  | { type: 'stepRate'; step: number }
  | { type: 'stepPitch'; step: number }
  | { type: 'togglePreservePitch' }
  | { type: 'resetPitchRate' }
  | { type: 'toggleNormalize' }
  | { type: 'toggleLoop' }
  | { type: 'playPause'; fileId: number }
  | { type: 'stop' }
  | { type: 'returnToStart' }
  | { type: 'finished' }
  | { type: 'playChanged'; playing: boolean }
  | { type: 'ready'; duration: number }
  | { type: 'selectionChanged'; selection: Selection | null }
  | { type: 'regionCreated' }
  | { type: 'renderCleared' }
  | { type: 'rendered'; key: string; path: string }
  | { type: 'renderedGone'; path: string }
  | { type: 'unavailable'; fileId: number; reason: Reason; libraryRoot: string | null }
  | { type: 'available'; fileId: number }
  | { type: 'zoomChanged'; zoom: ZoomReport }
  | { type: 'windowChanged'; start: number; end: number }
  | { type: 'detailChanged'; detail: DetailState }
  | { type: 'releaseHold'; fileId: number }
  | { type: 'releaseSourceHold'; fileId: number }
  | { type: 'edit'; which: 'rate' | 'pitch' | null }
  | { type: 'copyStatus'; status: CopyStatus }
  | { type: 'insertStatus'; status: CopyStatus };

/** A command to the waveform view (absent while no view is mounted). */
export type ViewCommand =
  | { op: 'playPause' }
  | { op: 'stop' }
  | { op: 'returnToStart' }
  | { op: 'setVolume'; volume: number }
  | { op: 'setPlaybackRate'; rate: number; preservePitch: boolean }
  | { op: 'setPitch'; semitones: number };

export type Effect =
  | { type: 'view'; command: ViewCommand }
  | { type: 'store'; key: string; value: string; when: StoreWhen }
  | { type: 'cancelStore'; key: string }
  /** The playhead readout shows `seconds`. */
  | { type: 'position'; seconds: number }
  /** The transport stopped: the playhead goes to `seconds` and the heard-row tracker is told. */
  | { type: 'transportStopped'; seconds: number }
  | { type: 'reportPlaying'; playing: boolean }
  | { type: 'markUnavailable'; fileId: number; libraryRoot: string | null; reason: Reason }
  | { type: 'markAvailable'; fileId: number };

class Step {
  effects: Effect[] = [];
  constructor(public s: PreviewModel) {}
  set(change: Partial<PreviewModel>): void {
    this.s = { ...this.s, ...change };
  }
  view(command: ViewCommand): void {
    this.effects.push({ type: 'view', command });
  }
  store(key: string, value: string, when: StoreWhen): void {
    this.effects.push({ type: 'store', key, value, when });
  }
  setVolume(volume: number, when: StoreWhen): void {
    this.set({ volume });
    this.view({ op: 'setVolume', volume });
    this.store(VOLUME_KEY, String(volume), when);
  }
  setRate(rate: number, when: StoreWhen): void {
    this.set({ rate });
    this.view({ op: 'setPlaybackRate', rate, preservePitch: this.s.preservePitch });
    this.store(RATE_KEY, String(rate), when);
  }
  setPitch(pitch: number, when: StoreWhen): void {
    this.set({ pitch });
    this.view({ op: 'setPitch', semitones: enginePitch(this.s.preservePitch, pitch) });
    this.store(PITCH_KEY, String(pitch), when);
  }
  transportStopped(): void {
    this.effects.push({ type: 'transportStopped', seconds: this.s.selection?.start ?? 0 });
  }
}

export function reduce(state: PreviewModel, action: Action): { state: PreviewModel; effects: Effect[] } {
  const t = new Step(state);
  switch (action.type) {
    case 'fileChanged':
      // What belongs to the file goes; the settings, the transport state and the holds stay.
      t.set({
        unavailable: null,
        duration: action.duration,
        selection: null,
        rendered: null,
        zoom: initialZoom,
        viewWindow: null,
        detail: null,
      });
      t.effects.push({ type: 'position', seconds: 0 });
      break;
    case 'setVolume':
      t.setVolume(action.volume, action.store);
      break;
    case 'setRate':
      t.setRate(action.rate, action.store);
      break;
    case 'setPitch':
      t.setPitch(action.pitch, action.store);
      break;
    case 'stepVolume':
      t.setVolume(stepVolume(t.s.volume, action.step), 'later');
      break;
    case 'stepRate':
      t.setRate(stepRate(t.s.rate, action.step), 'later');
      break;
    case 'stepPitch':
      // Linked to rate, the pitch follows the speed and has no step of its own.
      if (!t.s.preservePitch) break;
      t.setPitch(roundPitch(t.s.pitch + action.step), 'later');
      break;
    case 'togglePreservePitch': {
      const next = !t.s.preservePitch;
      t.set({ preservePitch: next });
      t.store(PRESERVE_PITCH_KEY, String(next), 'now');
      t.view({ op: 'setPlaybackRate', rate: t.s.rate, preservePitch: next });
      t.view({ op: 'setPitch', semitones: enginePitch(next, t.s.pitch) });
      break;
    }
    case 'resetPitchRate':
      t.effects.push({ type: 'cancelStore', key: RATE_KEY }, { type: 'cancelStore', key: PITCH_KEY });
      t.setRate(1, 'now');
      t.setPitch(0, 'now');
      break;
    case 'toggleNormalize':
      t.set({ normalize: !t.s.normalize });
      t.store(NORMALIZE_KEY, String(t.s.normalize), 'now');
      break;
    case 'toggleLoop':
      if (t.s.selection) t.set({ loopRegion: !t.s.loopRegion });
      else t.set({ loopFile: !t.s.loopFile });
      break;
    case 'playPause': {
      // Play on an unavailable file is its retry: a new view, both holds released, playing once loaded.
      const { fileId } = action;
      if (t.s.unavailable?.fileId === fileId) {
        const view = (t.s.retry.fileId === fileId ? t.s.retry.view : 0) + 1;
        t.set({ hold: { engine: fileId, source: fileId }, unavailable: null, retry: { fileId, view, play: true } });
        break;
      }
      t.view({ op: 'playPause' });
      break;
    }
    case 'stop':
      t.view({ op: 'stop' });
      t.transportStopped();
      break;
    case 'returnToStart':
      t.view({ op: 'returnToStart' });
      if (!t.s.playing) t.transportStopped();
      break;
    case 'finished':
      t.transportStopped();
      break;
    case 'playChanged':
      t.set({ playing: action.playing });
      t.effects.push({ type: 'reportPlaying', playing: action.playing });
      break;
    case 'ready':
      t.set({ duration: action.duration });
      break;
    case 'selectionChanged':
      t.set({ selection: action.selection });
      break;
    case 'regionCreated':
      // A new selection plays through once; its loop is asked for again.
      t.set({ loopRegion: false });
      break;
    case 'renderCleared':
      if (t.s.rendered !== null) t.set({ rendered: null });
      break;
    case 'rendered':
      t.set({ rendered: { key: action.key, path: action.path } });
      break;
    case 'renderedGone':
      if (t.s.rendered?.path !== action.path) break;
      t.set({ rendered: null, renderGeneration: t.s.renderGeneration + 1 });
      break;
    case 'unavailable':
      t.set({ unavailable: { fileId: action.fileId, reason: action.reason } });
      t.effects.push({ type: 'markUnavailable', fileId: action.fileId, libraryRoot: action.libraryRoot, reason: action.reason });
      break;
    case 'available':
      if (t.s.unavailable?.fileId === action.fileId) t.set({ unavailable: null });
      t.effects.push({ type: 'markAvailable', fileId: action.fileId });
      break;
    case 'zoomChanged':
      // Back at fit (a zoom-out or a rebuilt view), the window readout is the whole file again.
      t.set(action.zoom.stage === 0 ? { zoom: action.zoom, viewWindow: null } : { zoom: action.zoom });
      break;
    case 'windowChanged': {
      // Only a change the readout shows is kept (the window moves on every scroll frame).
      const w = t.s.viewWindow;
      if (w && windowTimeText(w.start) === windowTimeText(action.start) && windowTimeText(w.end) === windowTimeText(action.end)) break;
      t.set({ viewWindow: { start: action.start, end: action.end } });
      break;
    }
    case 'detailChanged':
      t.set({ detail: action.detail });
      break;
    case 'releaseHold':
      t.set({ hold: { engine: action.fileId, source: action.fileId } });
      break;
    case 'releaseSourceHold':
      t.set({ hold: { ...t.s.hold, source: action.fileId } });
      break;
    case 'edit':
      t.set({ editing: action.which });
      break;
    case 'copyStatus':
      if (t.s.copyStatus !== action.status) t.set({ copyStatus: action.status });
      break;
    case 'insertStatus':
      if (t.s.insertStatus !== action.status) t.set({ insertStatus: action.status });
      break;
  }
  return { state: t.s, effects: t.effects };
}
