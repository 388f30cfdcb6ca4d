// One mount of the waveform view: a file (or a rebuild) from its start to the moment it is left. It
// composes the engine session (engineSession.ts), the coarse peaks (peaksSource.ts), the shown data
// and its detail (waveDetail.ts), the drawn wave (waveSurface.ts) and the selection (regionLink.ts),
// and decides when the view is ready and whether the wave waits for the engine.
import type { WebLogger } from '../../diagnostics/webLogger';
import type { SidecarClient, WaveformPeaks } from '../../sidecar/client';
import type { NativeAudioClient } from '../nativeClient';
import type { NativePlayer, PlayerSettings } from '../nativePlayer';
import { zoomReport } from '../waveDraw';
import type { TransferGestures } from '../../transfer/gestures';
import type { DragIcon } from '../../util/dragIcon';
import { EngineSession } from './engineSession';
import { PeaksSource } from './peaksSource';
import { RegionLink } from './regionLink';
import { OwnerReports } from './reports';
import { WaveDetail } from './waveDetail';
import { WaveSurface } from './waveSurface';
import type { Carry, PropsRef } from './types';

export { waveformConfig } from './peaksSource';

export class Mount {
  left = false;
  private readyReported = false;
  private readonly reports: OwnerReports;
  private readonly engine: EngineSession;
  private readonly peaks: PeaksSource;
  private readonly detail: WaveDetail;
  private readonly surface: WaveSurface;
  private readonly regions: RegionLink;

  constructor(
    audio: NativeAudioClient,
    sidecar: SidecarClient,
    icon: DragIcon,
    gestures: TransferGestures,
    logger: WebLogger,
    private readonly props: PropsRef,
    private readonly container: { current: HTMLDivElement | null },
    private readonly carry: Carry,
    private readonly requestRebuild: () => void,
  ) {
    const left = () => this.left;
    this.reports = new OwnerReports(props);
    this.regions = new RegionLink(audio.bridge, icon, gestures, {
      props,
      created: (sel) => {
        if (this.engine.held) {
          this.engine.releaseHold();
          return;
        }
        this.engine.audition(sel.start);
      },
      resized: (sel) => this.engine.audition(sel.start),
      tracking: (on) => this.surface.viewport.setTracking(on),
    });
    this.surface = new WaveSurface({
      props,
      left,
      selection: () => this.regions.ref.current,
      shown: () => this.detail.data(),
      ready: () => this.tryReady(),
      seek: (t) => this.engine.player?.seek(t),
    });
    this.detail = new WaveDetail(audio.bridge, {
      left,
      snapshot: (snapshot) => {
        if (!this.surface.ws) {
          this.createWave(snapshot.channels, null, this.engine.player?.duration ?? this.p.initialDuration ?? 0);
        }
        this.refreshShown();
      },
      report: (state) => this.p.onDetailChange?.(state),
    });
    this.peaks = new PeaksSource(sidecar, props.current.fileId, {
      left,
      arrived: (peaks) => this.peaksArrived(peaks),
      unavailable: (reason) => this.reports.unavailable(reason),
      failed: (err) => {
        if (!this.surface.ws) console.error('[velmo-preview] waveform peaks failed', err);
      },
    });
    this.engine = new EngineSession(audio, logger, props, carry, requestRebuild, {
      left,
      selection: this.regions.ref,
      setCursor: (t) => this.surface.setCursor(t),
      moveCursor: (t) => this.surface.moveCursor(t),
      bringIntoView: (t) => this.surface.viewport.bringIntoView(t),
      settled: () => {
        this.tryReady();
        this.buildWaitingWave();
      },
      loaded: (player) => this.loaded(player),
      unreachable: (reason) => {
        this.reports.unavailable(reason);
        this.buildWaitingWave();
      },
      unsupported: (kind) => this.reports.unsupported(kind),
      stopped: (reason) => this.detail.engineStopped(reason),
      rebuild: (play) => this.rebuildSelf(play),
    });
  }

  private get p() {
    return this.props.current;
  }

  /** The player while the engine has the file loaded. */
  get player(): NativePlayer | null {
    return this.engine.player;
  }

  start(): void {
    // The engine's load goes out first: the peaks and the drag icon are not needed for the first sound.
    if (!this.p.visualOnly) void this.engine.start();
    void this.peaks.fetch();
    if (!this.p.visualOnly && this.p.enableRegions) this.regions.resolveIcon();
    // Every mount starts at fit; a rebuild tells the owner so its zoom readout follows.
    this.p.onZoomChange?.(zoomReport(0, Infinity));
  }

  rebuildSelf(play = false): void {
    if (this.left) return;
    if (play) this.carry.playAfterRebuild = true;
    this.requestRebuild();
  }

  // --- becoming ready --------------------------------------------------------------------------

  private tryReady(): void {
    if (this.left || this.readyReported || !this.engine.settled) return;
    const position = Math.max(0, this.p.initialSeek ?? 0);
    const player = this.engine.player;
    if (player) {
      this.readyReported = true;
      const wantPlay = this.engine.takeQueuedPlay() || this.p.autoPlay === true;
      this.p.onReady?.(player.duration);
      if (wantPlay) {
        if (position > 0.01) player.audition(position);
        else player.playFromStart();
      } else if (position > 0.01) player.seek(position);
      return;
    }
    const ws = this.surface.ws;
    if (!ws || !this.surface.ready) return;
    this.readyReported = true;
    this.engine.takeQueuedPlay();
    this.p.onReady?.(ws.getDuration());
  }

  private loaded(player: NativePlayer): void {
    this.tryReady();
    this.reports.available();
    this.buildWaitingWave();
    this.detail.follow(player.sourceGen);
  }

  // --- the wave ---------------------------------------------------------------------------------

  /**
   * Building the wave takes the main thread for several milliseconds; while the engine's answer is
   * out, the coarse peaks wait so that the answer's play is sent first.
   */
  private waveWaitsForEngine(): boolean {
    return !this.p.visualOnly && !this.engine.settled && !this.engine.answered;
  }

  private loadedDuration(): number {
    const player = this.engine.player;
    return player && player.duration > 0 ? player.duration : this.p.initialDuration ?? 0;
  }

  private buildWaitingWave(): void {
    const channels = this.detail.coarseChannels();
    if (this.surface.ws || channels === undefined) return;
    this.createWave(channels, null, this.loadedDuration());
  }

  private peaksArrived(peaks: WaveformPeaks): void {
    if (this.surface.ws) {
      this.detail.setPeaks(peaks);
      this.refreshShown();
    } else if (this.waveWaitsForEngine()) {
      this.detail.setPeaks(peaks);
    } else {
      this.createWave(peaks.channels, peaks, this.loadedDuration());
    }
  }

  private createWave(channels: number, peaks: WaveformPeaks | null, duration: number): void {
    if (this.surface.ws || this.left || !this.container.current) return;
    if (peaks) this.detail.setPeaks(peaks);
    if (!(duration > 0)) return;
    const shown = this.detail.recompute();
    if (!shown) return;
    const regions = this.surface.build(this.container.current, channels, duration, shown);
    if (regions && this.surface.ws) this.regions.install(this.surface.ws, regions);
  }

  private refreshShown(): void {
    const shown = this.detail.refresh();
    if (shown) this.surface.show(shown);
  }

  setNormalize(on: boolean): void {
    this.surface.setNormalize(on);
  }

  // --- transport -------------------------------------------------------------------------------

  playPause(): void {
    if (this.left) return;
    this.engine.playPause();
  }

  returnToStart(): void {
    this.engine.returnToStart();
  }

  stop(): void {
    this.engine.stop();
  }

  clearRegion(): void {
    this.regions.clear();
    this.engine.player?.regionCleared();
  }

  setSettings(change: Partial<PlayerSettings>): void {
    this.engine.setSettings(change);
  }

  // --- zoom --------------------------------------------------------------------------------------

  zoomBy(step: 1 | -1): void {
    this.surface.viewport.zoomBy(step);
  }

  setZoomStage(s: number): void {
    this.surface.viewport.setZoomStage(s);
  }

  // --- leaving ----------------------------------------------------------------------------------

  leave(): void {
    if (this.left) return;
    this.left = true;
    this.engine.cancel();
    this.detail.close();
    this.surface.cancel();
    this.peaks.cancel();
    const player = this.engine.leave();
    // The stop and the wave's teardown wait until the task that left this view has done its own
    // work: when a view for the next file replaces this one, its load goes out first.
    const selection = this.regions.detach();
    const wave = this.surface.detach();
    queueMicrotask(() => {
      if (player) {
        player.stop();
        player.dispose();
      }
      selection();
      wave();
    });
  }
}
