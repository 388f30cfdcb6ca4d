// Runs the preview panel's model: holds its state, applies actions through `reduce` and carries out
// the effects it asks for — the waveform view's commands, storage writes (keyboard steps stored once
// the key repeats settle), the playhead readout and the reports to the root and the search part.
import { useSyncExternalStore } from 'react';
import { writeStored } from '../../util/storage';
import type { WaveformViewHandle } from '../waveform/types';
import type { PreviewSources } from '../previewContext';
import { previewConfig } from './config';
import { PositionStore } from './positionReadout';
import { PITCH_KEY, RATE_KEY, reduce, VOLUME_KEY, type Action, type Effect, type PreviewModel, type ViewCommand } from './previewModel';

export interface PreviewEnv {
  view(): WaveformViewHandle | null;
  sources(): PreviewSources | null;
  setPlaying(playing: boolean): void;
}

export interface PreviewStore {
  getState(): PreviewModel;
  subscribe(listener: () => void): () => void;
  dispatch(action: Action): void;
  /** The playhead, kept outside the model: it changes on every display frame. */
  readonly position: PositionStore;
  /** The view's time report: the playhead moves and the heard-row tracker is told. */
  progress(seconds: number): void;
  /** The panel goes: pending keyboard stores give way to the current values. */
  dispose(): void;
}

function sendToView(view: WaveformViewHandle | null, c: ViewCommand): void {
  if (!view) return;
  switch (c.op) {
    case 'playPause':
      return view.playPause();
    case 'stop':
      return view.stop();
    case 'returnToStart':
      return view.returnToStart();
    case 'setVolume':
      return view.setVolume(c.volume);
    case 'setPlaybackRate':
      return view.setPlaybackRate(c.rate, c.preservePitch);
    case 'setPitch':
      return view.setPitch(c.semitones);
  }
}

export function createPreviewStore(initial: PreviewModel, getEnv: () => PreviewEnv): PreviewStore {
  let state = initial;
  const listeners = new Set<() => void>();
  const position = new PositionStore();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();

  const cancelStore = (key: string) => {
    const t = timers.get(key);
    if (t) clearTimeout(t);
    timers.delete(key);
  };

  const run = (e: Effect) => {
    const env = getEnv();
    switch (e.type) {
      case 'view':
        sendToView(env.view(), e.command);
        return;
      case 'store':
        if (e.when === 'now') {
          writeStored(e.key, e.value);
          return;
        }
        cancelStore(e.key);
        timers.set(
          e.key,
          setTimeout(() => {
            timers.delete(e.key);
            writeStored(e.key, e.value);
          }, previewConfig.keyStoreMs),
        );
        return;
      case 'cancelStore':
        cancelStore(e.key);
        return;
      case 'position':
        position.set(e.seconds);
        return;
      case 'transportStopped':
        position.set(e.seconds);
        env.sources()?.audition.onTransportStop();
        return;
      case 'reportPlaying':
        env.setPlaying(e.playing);
        return;
      case 'markUnavailable':
        env.sources()?.registry.markSourceUnavailable(e.fileId, e.libraryRoot, e.reason);
        return;
      case 'markAvailable':
        env.sources()?.registry.markSourceAvailable(e.fileId);
        return;
    }
  };

  const dispatch = (action: Action) => {
    const { state: next, effects } = reduce(state, action);
    if (next !== state) {
      state = next;
      for (const l of [...listeners]) l();
    }
    effects.forEach(run);
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    dispatch,
    position,
    progress(seconds) {
      position.set(seconds);
      getEnv().sources()?.audition.onProgress(seconds);
    },
    dispose() {
      timers.forEach((t) => clearTimeout(t));
      timers.clear();
      writeStored(VOLUME_KEY, String(state.volume));
      writeStored(RATE_KEY, String(state.rate));
      writeStored(PITCH_KEY, String(state.pitch));
    },
  };
}

/** One value of the panel's state; the component re-renders only when that value changes. */
export function usePreview<T>(store: PreviewStore, select: (s: PreviewModel) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.getState()));
}
