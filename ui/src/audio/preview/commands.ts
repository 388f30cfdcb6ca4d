// The panel's commands, for its buttons and for the key handler: each one an action of the model or
// a call on the mounted view.
import type { PreviewKeyCommands } from '../../app/pageCommands';
import type { WaveformViewHandle } from '../waveform/types';
import type { PreviewStore } from './previewStore';

export type PreviewCommands = Required<Omit<PreviewKeyCommands, 'copy' | 'insert'>>;

export function createPreviewCommands(store: PreviewStore, fileId: () => number, view: () => WaveformViewHandle | null): PreviewCommands {
  const d = store.dispatch;
  return {
    playPause: () => d({ type: 'playPause', fileId: fileId() }),
    stop: () => d({ type: 'stop' }),
    returnToStart: () => d({ type: 'returnToStart' }),
    togglePreservePitch: () => d({ type: 'togglePreservePitch' }),
    resetPitchRate: () => d({ type: 'resetPitchRate' }),
    toggleLoop: () => d({ type: 'toggleLoop' }),
    clearRegion: () => view()?.clearRegion(),
    zoomWaveIn: () => view()?.zoomIn(),
    zoomWaveOut: () => view()?.zoomOut(),
    zoomWaveFit: () => view()?.zoomFit(),
    toggleWaveNormalize: () => d({ type: 'toggleNormalize' }),
    adjustVolume: (step) => d({ type: 'stepVolume', step }),
    adjustRate: (step) => d({ type: 'stepRate', step }),
    adjustPitch: (step) => d({ type: 'stepPitch', step }),
  };
}
