// What the wave shows and how detailed it is: the sidecar's coarse peaks, the engine's dense analysis
// followed for the loaded source, the data shown from the two, and the detail state reported to the
// owner (with the watchdog's verdict on an analysis that stalls).
import type { Bridge } from '../../bridge';
import type { WaveformPeaks } from '../../sidecar/client';
import {
  createDetailWatchdog,
  detailStateChanged,
  detailStateOf,
  openAnalysisStream,
  peaksToWaveData,
  shownWaveData,
  type AnalysisSnapshot,
  type DetailState,
  type DetailVerdict,
  type WaveData,
} from '../analysis';

export interface DetailHost {
  left(): boolean;
  /** A new analysis snapshot is in (the shown data is not refreshed yet). */
  snapshot(snapshot: AnalysisSnapshot): void;
  report(state: DetailState): void;
}

export class WaveDetail {
  private coarse: WaveData | undefined;
  private snapshot: AnalysisSnapshot | undefined;
  private shown: WaveData | undefined;
  private verdict: DetailVerdict | null = null;
  private engineReason: string | null = null;
  private lastDetail: DetailState | undefined;
  private closeStream: (() => void) | null = null;
  private watchdog: ReturnType<typeof createDetailWatchdog> | null = null;
  private streamGen: number | null = null;

  constructor(
    private readonly bridge: Bridge,
    private readonly host: DetailHost,
  ) {}

  /** The sidecar's coarse peaks are in (the shown data is not worked out again yet). */
  setPeaks(peaks: WaveformPeaks): void {
    this.coarse = peaksToWaveData(peaks);
  }

  /** The coarse peaks' channel count, once they are in. */
  coarseChannels(): number | undefined {
    return this.coarse?.channels.length;
  }

  /** The data the wave draws. */
  data(): WaveData | undefined {
    return this.shown;
  }

  follow(gen: number): void {
    if (this.streamGen === gen) return;
    this.closeStream?.();
    this.watchdog?.dispose();
    this.streamGen = gen;
    this.watchdog = createDetailWatchdog((v) => {
      if (this.host.left()) return;
      this.verdict = v;
      this.updateDetail();
    });
    this.watchdog.armed();
    this.closeStream = openAnalysisStream(
      gen,
      (g, since) => this.bridge.invoke('native_audio_analysis', { gen: g, sinceRevision: since }),
      (handler) => this.bridge.listen('native-audio-analysis', handler),
      (snapshot) => {
        if (this.host.left() || this.streamGen !== gen) return;
        this.snapshot = snapshot;
        this.watchdog?.noteUpdate(snapshot);
        this.host.snapshot(snapshot);
      },
    );
  }

  /** Works out the shown data again from the peaks and the analysis. */
  recompute(): WaveData | undefined {
    this.shown = shownWaveData(this.shown, this.coarse, this.snapshot);
    return this.shown;
  }

  /** Works out the shown data again and reports the detail state when it changed. */
  refresh(): WaveData | undefined {
    this.recompute();
    this.updateDetail();
    return this.shown;
  }

  /** The engine will give no analysis: only the coarse peaks are shown, for this reason. */
  engineStopped(reason: string): void {
    this.engineReason = reason;
    this.updateDetail();
  }

  private updateDetail(): void {
    if (this.host.left()) return;
    const state = detailStateOf(this.shown, this.snapshot, this.verdict, this.engineReason);
    if (!state || !detailStateChanged(this.lastDetail, state)) return;
    this.lastDetail = state;
    this.host.report(state);
  }

  close(): void {
    this.closeStream?.();
    this.watchdog?.dispose();
  }
}
