// What the waveform view is given and what it answers to (its owner holds a handle).
import type { DetailState } from '../analysis';
import type { ZoomReport } from '../waveDraw';

export interface Selection {
  start: number;
  end: number;
}

export interface WaveformViewProps {
  fileId: number;
  autoPlay?: boolean;
  initialSeek?: number;
  initialVolume?: number;
  initialRate?: number;
  initialPreservePitch?: boolean;
  initialPitch?: number;
  initialDuration?: number;
  initialRegion?: Selection | null;
  loopRegion?: boolean;
  loopFile?: boolean;
  enableRegions?: boolean;
  visualOnly?: boolean;
  deferEngine?: boolean;
  normalizeWave?: boolean;
  className?: string;
  onReady?(duration: number): void;
  onPlayChange?(playing: boolean): void;
  onTimeUpdate?(seconds: number): void;
  onFinish?(): void;
  onUnavailable?(reason: 'unreachable' | 'missing'): void;
  onAvailable?(): void;
  onPlaybackUnsupported?(kind: 'format' | 'read' | 'decode'): void;
  onEngineHoldRelease?(): void;
  onDetailChange?(state: DetailState): void;
  onZoomChange?(report: ZoomReport): void;
  onViewWindowChange?(start: number, end: number): void;
  onRegionChange?(sel: Selection | null): void;
  onRegionCreated?(): void;
  resolveExportedRegionPath?(startMs: number, endMs: number): string | null | undefined;
  onRegionDragUnavailable?(): void;
  onRegionDragIntent?(): void;
}

export interface WaveformViewHandle {
  playPause(): void;
  returnToStart(): void;
  stop(): void;
  clearRegion(): void;
  setVolume(volume: number): void;
  setPlaybackRate(rate: number, preservePitch: boolean): void;
  setPitch(semitones: number): void;
  zoomIn(): void;
  zoomOut(): void;
  zoomFit(): void;
}

// Carried across rebuilds of one view (a released hold, a queued play).
export interface Carry {
  playAfterRebuild: boolean;
  releasedFor: number | null;
}

export type PropsRef = { current: WaveformViewProps };
