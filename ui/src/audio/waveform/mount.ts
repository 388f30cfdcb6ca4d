// One mount of the waveform view: fetches the sidecar's coarse peaks, loads the file into the engine,
// adopts the native player, follows the dense analysis and draws everything through the waveform
// library, with an optional selection. The zoom and scroll live in viewport.ts, building the wave in
// waveBuild.ts and the drag-out in dragOut.ts.
import type WaveSurfer from 'wavesurfer.js';
import type { WebLogger } from '../../diagnostics/webLogger';
import { FileUnavailableError, type SidecarClient, type WaveformPeaks } from '../../sidecar/client';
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
import { classifyEngineFault, classifyLoadError, loadFailureRecord, type NativeAudioClient } from '../nativeClient';
import type { NativePlayer } from '../nativePlayer';
import { attachHoverReadout, createRedrawThrottle, fitRulerLabels, placeholderPeaks, zoomReport } from '../waveDraw';
import { installSelection } from '../waveSelection';
import type { TransferGestures } from '../../transfer/gestures';
import type { DragIcon } from '../../util/dragIcon';
import { dragRegionOut } from './dragOut';
import { buildWave, drawCursor } from './waveBuild';
import { WaveViewport } from './viewport';
import type { Carry, PropsRef, Selection } from './types';

export const waveformConfig = { peaksRetryMs: [200, 400] };

/** One mount of the view: a file (or a rebuild) from its start to the moment it is left. */
export class Mount {
  left = false;
  player: NativePlayer | null = null;
  private settings: { volume: number; rate: number; preservePitch: boolean; pitch: number };
  private playing = false;
  private atRest = true;
  private settled = false;
  // The engine refused the file as unavailable: it will not settle, but the wave need not wait.
  private engineAnswered = false;
  private readyReported = false;
  private queuedPlay: boolean;
  private held: boolean;
  private engineReason: string | null = null;
  // The load was refused for a cause a new load may not meet again (the output, the engine, a read
  // of the source): play then rebuilds the view instead of doing nothing.
  private refusedRetryable = false;
  private abort = new AbortController();
  private unavailableReported = false;
  private availableReported = false;
  private unsupportedReported = false;
  private ws: WaveSurfer | null = null;
  private waveReady = false;
  private coarse: WaveData | undefined;
  private snapshot: AnalysisSnapshot | undefined;
  private shown: WaveData | undefined;
  private placeholderShape: { channels: number; buckets: number } | null = null;
  private verdict: DetailVerdict | null = null;
  private lastDetail: DetailState | undefined;
  private closeStream: (() => void) | null = null;
  private watchdog: ReturnType<typeof createDetailWatchdog> | null = null;
  private streamGen: number | null = null;
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private redraw = createRedrawThrottle(() => this.doRedraw());
  private normalize: boolean;
  private selection: ReturnType<typeof installSelection> | null = null;
  private selectionRef = { current: null as Selection | null };
  private loopSelectionRef: { current: boolean };
  private loopFileRef: { current: boolean };
  private cleanups: Array<() => void> = [];
  private dragIcon = '';
  private readonly viewport: WaveViewport;

  constructor(
    private readonly audio: NativeAudioClient,
    private readonly sidecar: SidecarClient,
    private readonly icon: DragIcon,
    private readonly gestures: TransferGestures,
    private readonly logger: WebLogger,
    private readonly props: PropsRef,
    private readonly container: { current: HTMLDivElement | null },
    private readonly carry: Carry,
    private readonly requestRebuild: () => void,
  ) {
    const p = props.current;
    this.settings = {
      volume: p.initialVolume ?? 0.8,
      rate: p.initialRate ?? 1,
      preservePitch: p.initialPreservePitch ?? true,
      pitch: p.initialPitch ?? 0,
    };
    this.queuedPlay = carry.playAfterRebuild;
    carry.playAfterRebuild = false;
    this.held = p.deferEngine === true && carry.releasedFor !== p.fileId;
    this.normalize = p.normalizeWave === true;
    const self = this;
    this.viewport = new WaveViewport({
      wave: () => this.ws,
      left: () => this.left,
      selection: () => this.selectionRef.current,
      onZoomChange: (report) => this.p.onZoomChange?.(report),
      onViewWindowChange: (start, end) => this.p.onViewWindowChange?.(start, end),
    });
    this.loopSelectionRef = {
      get current() {
        return self.props.current.loopRegion === true;
      },
    };
    this.loopFileRef = {
      get current() {
        return self.props.current.loopFile === true;
      },
    };
  }

  private get p() {
    return this.props.current;
  }

  start(): void {
    // The engine's load goes out first: the peaks and the drag icon are not needed for the first sound.
    if (!this.p.visualOnly) void this.startEngine();
    void this.fetchPeaks(0);
    if (!this.p.visualOnly && this.p.enableRegions) {
      void this.icon.resolve().then((icon) => {
        this.dragIcon = icon;
      });
    }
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
    if (this.left || this.readyReported || !this.settled) return;
    const position = Math.max(0, this.p.initialSeek ?? 0);
    const wantPlay = this.p.autoPlay === true || this.queuedPlay;
    if (this.player) {
      this.readyReported = true;
      this.queuedPlay = false;
      this.p.onReady?.(this.player.duration);
      if (wantPlay) {
        if (position > 0.01) this.player.audition(position);
        else this.player.playFromStart();
      } else if (position > 0.01) this.player.seek(position);
      return;
    }
    if (!this.ws || !this.waveReady) return;
    this.readyReported = true;
    this.queuedPlay = false;
    this.p.onReady?.(this.ws.getDuration());
  }

  // --- the engine -------------------------------------------------------------------------------

  private async startEngine(): Promise<void> {
    if (this.held) {
      this.settled = true;
      this.tryReady();
      this.buildWaitingWave();
      return;
    }
    // A host already known to be present is not waited for (the load is sent in this call).
    const presence = this.audio.currentHostPresence() === 'present' ? 'present' : await this.audio.probeNativeHost();
    if (this.left) return;
    if (presence !== 'present') {
      this.settled = true;
      this.queuedPlay = false;
      this.tryReady();
      this.buildWaitingWave();
      return;
    }
    const fileId = this.p.fileId;
    try {
      const player = await this.audio.openNativePlayer(
        fileId,
        {
          onPlayChange: (playing) => {
            if (this.left) return;
            this.playing = playing;
            if (playing) this.atRest = false;
            this.p.onPlayChange?.(playing);
          },
          onFinish: () => {
            if (this.left) return;
            this.atRest = true;
            this.p.onFinish?.();
          },
          onTimeUpdate: (t) => {
            if (!this.left) this.p.onTimeUpdate?.(t);
          },
          setCursor: (t) => this.setCursor(t),
        },
        { selection: this.selectionRef, loopSelection: this.loopSelectionRef, loopFile: this.loopFileRef },
        { ...this.settings },
        (code, detail) => this.onFault(code, detail),
        this.abort.signal,
      );
      if (this.left || !player.isLive()) {
        player.dispose();
        return;
      }
      this.player = player;
      // Play first: the report to the owner, building the wave and following the analysis wait
      // until the play is sent.
      this.settled = true;
      this.tryReady();
      if (!this.unavailableReported && !this.availableReported) {
        this.availableReported = true;
        this.p.onAvailable?.();
      }
      this.buildWaitingWave();
      this.subscribeAnalysis(player.sourceGen);
    } catch (err) {
      if (this.left) return;
      const record = loadFailureRecord(fileId, err);
      this.logger.record('audio.native_refused', 'ERROR', { file_id: record.fileId, code: record.code, message: record.message });
      console.error('[velmo-preview] native engine refused this file - nothing will play it', err);
      const kind = classifyLoadError(err);
      if (kind === 'unavailable' || kind === 'missing') {
        this.reportUnavailable(kind === 'missing' ? 'missing' : 'unreachable');
        this.engineAnswered = true;
        this.buildWaitingWave();
        return;
      }
      if (kind === 'format' || kind === 'read') this.reportUnsupported(kind);
      this.refusedRetryable = kind !== 'format';
      this.engineReason = 'the audio engine could not open this file, so only the coarse peaks are available';
      this.settled = true;
      this.queuedPlay = false;
      this.updateDetail();
      this.tryReady();
      this.buildWaitingWave();
    }
  }

  /**
   * Building the wave takes the main thread for several milliseconds; while the engine's answer is
   * out, the coarse peaks wait so that the answer's play is sent first.
   */
  private waveWaitsForEngine(): boolean {
    return !this.p.visualOnly && !this.settled && !this.engineAnswered;
  }

  private buildWaitingWave(): void {
    if (this.ws || !this.coarse) return;
    this.createWave(this.coarse.channels.length, null, this.player && this.player.duration > 0 ? this.player.duration : this.p.initialDuration ?? 0);
  }

  private onFault(code: string, detail: string): void {
    if (this.left) return;
    this.logger.record('audio.native_fault', 'ERROR', { file_id: this.p.fileId, code, detail });
    console.error('[velmo-preview] native engine fault (' + code + ') - playback stops', detail);
    this.player?.dispose();
    this.player = null;
    if (this.playing) {
      this.playing = false;
      this.p.onPlayChange?.(false);
    }
    this.engineReason = 'the audio engine stopped on this file, so only the coarse peaks are available';
    this.updateDetail();
    if (classifyEngineFault(code) === 'decode') this.reportUnsupported('decode');
  }

  private reportUnavailable(reason: 'unreachable' | 'missing'): void {
    if (this.unavailableReported) return;
    this.unavailableReported = true;
    this.p.onUnavailable?.(reason);
  }

  private reportUnsupported(kind: 'format' | 'read' | 'decode'): void {
    if (this.unsupportedReported) return;
    this.unsupportedReported = true;
    this.p.onPlaybackUnsupported?.(kind);
  }

  // --- analysis ---------------------------------------------------------------------------------

  private subscribeAnalysis(gen: number): void {
    if (this.streamGen === gen) return;
    this.closeStream?.();
    this.watchdog?.dispose();
    this.streamGen = gen;
    this.watchdog = createDetailWatchdog((v) => {
      if (this.left) return;
      this.verdict = v;
      this.updateDetail();
    });
    this.watchdog.armed();
    this.closeStream = openAnalysisStream(
      gen,
      (g, since) => this.audio.bridge.invoke('native_audio_analysis', { gen: g, sinceRevision: since }),
      (handler) => this.audio.bridge.listen('native-audio-analysis', handler),
      (snapshot) => {
        if (this.left || this.streamGen !== gen) return;
        this.snapshot = snapshot;
        this.watchdog?.noteUpdate(snapshot);
        if (!this.ws) {
          this.createWave(snapshot.channels, null, this.player?.duration ?? this.p.initialDuration ?? 0);
        }
        this.refreshShown();
      },
    );
  }

  private refreshShown(): void {
    this.shown = shownWaveData(this.shown, this.coarse, this.snapshot);
    this.updateDetail();
    if (!this.ws || !this.shown) return;
    const shape = { channels: this.shown.channels.length, buckets: this.shown.buckets };
    if (!this.placeholderShape || shape.channels !== this.placeholderShape.channels || shape.buckets !== this.placeholderShape.buckets) {
      this.swapPlaceholder(shape.channels, shape.buckets);
    } else this.redraw.request();
  }

  private updateDetail(): void {
    if (this.left) return;
    const state = detailStateOf(this.shown, this.snapshot, this.verdict, this.engineReason);
    if (!state || !detailStateChanged(this.lastDetail, state)) return;
    this.lastDetail = state;
    this.p.onDetailChange?.(state);
  }

  // --- peaks and the wave -----------------------------------------------------------------------

  private async fetchPeaks(attempt: number): Promise<void> {
    const fileId = this.p.fileId;
    let peaks: WaveformPeaks;
    try {
      peaks = await this.sidecar.peaks(fileId);
    } catch (err) {
      if (this.left) return;
      if (err instanceof FileUnavailableError) {
        this.reportUnavailable(err.reason);
        return;
      }
      const wait = waveformConfig.peaksRetryMs[attempt];
      if (wait !== undefined) {
        this.later(() => void this.fetchPeaks(attempt + 1), wait);
        return;
      }
      if (!this.ws) console.error('[velmo-preview] waveform peaks failed', err);
      return;
    }
    if (this.left) return;
    if (this.ws) {
      this.coarse = peaksToWaveData(peaks);
      this.refreshShown();
    } else if (this.waveWaitsForEngine()) {
      this.coarse = peaksToWaveData(peaks);
    } else {
      this.createWave(peaks.channels, peaks, this.player && this.player.duration > 0 ? this.player.duration : this.p.initialDuration ?? 0);
    }
  }

  private createWave(channels: number, peaks: WaveformPeaks | null, duration: number): void {
    if (this.ws || this.left || !this.container.current) return;
    if (peaks) this.coarse = peaksToWaveData(peaks);
    if (!(duration > 0)) return;
    this.shown = shownWaveData(this.shown, this.coarse, this.snapshot);
    if (!this.shown) return;
    const el = this.container.current;
    const shape = { channels: this.shown.channels.length, buckets: this.shown.buckets };
    this.placeholderShape = shape;
    const { ws, timeline, regions, ruler } = buildWave(el, {
      channels,
      duration,
      shape,
      withRegions: this.p.enableRegions === true && !this.p.visualOnly,
      interact: !this.p.visualOnly,
      shown: () => this.shown,
      normalize: () => this.normalize,
    });
    this.ws = ws;
    this.cleanups.push(
      timeline.on('ready', () => fitRulerLabels(ruler())),
      ws.on('scroll', (start, end) => {
        fitRulerLabels(ruler());
        const d = ws.getDuration();
        this.p.onViewWindowChange?.(Math.max(0, start), Math.min(d, end));
      }),
      ws.on('ready', () => {
        if (this.left) return;
        this.waveReady = true;
        this.viewport.waveReady();
        this.tryReady();
      }),
      ws.on('interaction', (t) => {
        this.viewport.cursorTime = t;
        this.viewport.bringIntoView(t);
        if (this.player) this.player.seek(t);
      }),
    );
    fitRulerLabels(ruler());
    const shadowHost = el.querySelector('div');
    const waveHost = (shadowHost?.shadowRoot?.querySelector<HTMLElement>('[part="wrapper"]') ?? null) as HTMLElement | null;
    const scroller = () => (ws.getWrapper().parentElement as HTMLElement | null) ?? null;
    if (waveHost && !this.p.visualOnly) {
      this.cleanups.push(attachHoverReadout(waveHost.parentElement ?? waveHost, scroller, () => ws.getDuration()));
    }
    if (!this.p.visualOnly) this.cleanups.push(this.viewport.installGestures(el, scroller));
    if (regions) {
      this.selection = installSelection(ws, regions, {
        onRegionChange: (sel) => {
          this.selectionRef.current = sel;
          this.p.onRegionChange?.(sel);
        },
        onUserCreated: (sel) => {
          this.p.onRegionCreated?.();
          if (this.held) {
            this.releaseHold();
            return;
          }
          this.audition(sel.start);
        },
        onResized: (sel) => this.audition(sel.start),
        onRegionDragIntent: () => this.p.onRegionDragIntent?.(),
        onDragOut: (sel) => this.dragOut(sel),
        onTrackingChange: (t) => this.viewport.setTracking(t),
      });
      const r = this.p.initialRegion;
      if (r && r.end > r.start) this.selection.addInitial(r.start, r.end);
    }
  }

  private audition(t: number): void {
    if (this.player) this.player.audition(t);
    else this.moveCursor(t);
  }

  private dragOut(sel: Selection): void {
    const path = this.p.resolveExportedRegionPath?.(Math.round(sel.start * 1000), Math.round(sel.end * 1000));
    if (!path) {
      this.p.onRegionDragUnavailable?.();
      return;
    }
    dragRegionOut(this.audio.bridge, path, this.dragIcon, this.gestures);
  }

  private swapPlaceholder(channels: number, buckets: number): void {
    const ws = this.ws;
    if (!ws) return;
    this.placeholderShape = { channels, buckets };
    ws.load('', placeholderPeaks(channels, buckets), ws.getDuration()).then(
      () => {
        if (!this.left) this.viewport.waveReady();
      },
      (err) => console.warn('[velmo-preview] wave channel swap failed', err),
    );
  }

  private doRedraw(): void {
    if (!this.ws || this.left) return;
    this.ws.setOptions({});
  }

  setNormalize(on: boolean): void {
    this.normalize = on;
    this.ws?.setOptions({ normalize: on });
  }

  private setCursor(t: number): void {
    if (this.left || !this.ws) return;
    // The scroll geometry is read before the cursor's style writes, so no frame forces a layout.
    if (!this.viewport.movedByHand) this.viewport.bringIntoView(t);
    this.moveCursor(t);
  }

  private moveCursor(t: number): void {
    const ws = this.ws;
    if (!ws) return;
    this.viewport.cursorTime = t;
    drawCursor(ws, t);
  }

  // --- transport -------------------------------------------------------------------------------

  private releaseHold(): void {
    this.carry.releasedFor = this.p.fileId;
    this.carry.playAfterRebuild = true;
    this.held = false;
    this.p.onEngineHoldRelease?.();
    this.requestRebuild();
  }

  playPause(): void {
    if (this.left) return;
    if (this.held) {
      this.releaseHold();
      return;
    }
    if (this.player) {
      const wasAtRest = this.atRest && !this.playing;
      this.player.playPause();
      if (wasAtRest) this.viewport.bringIntoView();
      return;
    }
    if (!this.settled) {
      this.queuedPlay = !this.queuedPlay;
      return;
    }
    if (this.refusedRetryable) {
      this.rebuildSelf(true);
      return;
    }
    const presence = this.audio.currentHostPresence();
    if (presence !== undefined && presence !== 'present') {
      this.carry.playAfterRebuild = true;
      void this.audio.probeNativeHost().then((p) => {
        if (p === 'present') this.rebuildSelf();
        else this.carry.playAfterRebuild = false;
      });
    }
  }

  returnToStart(): void {
    const target = this.selectionRef.current?.start ?? 0;
    this.viewport.bringIntoView(target);
    if (this.player) {
      if (this.playing) this.player.audition(target);
      else this.stop();
    } else this.stop();
  }

  stop(): void {
    this.atRest = true;
    this.queuedPlay = false;
    if (this.player) this.player.stop();
    else if (this.ws) {
      const sel = this.selectionRef.current;
      if (sel) this.moveCursor(sel.start);
    }
  }

  clearRegion(): void {
    this.selection?.clear();
    this.selectionRef.current = null;
    this.p.onRegionChange?.(null);
    this.player?.regionCleared();
  }

  setSettings(change: Partial<{ volume: number; rate: number; preservePitch: boolean; pitch: number }>): void {
    this.settings = { ...this.settings, ...change };
    if (!this.player) return;
    if (change.volume !== undefined) this.player.setVolume(change.volume);
    if (change.rate !== undefined) this.player.setRate(change.rate, change.preservePitch ?? this.settings.preservePitch);
    if (change.pitch !== undefined) this.player.setPitch(change.pitch);
  }

  // --- zoom --------------------------------------------------------------------------------------

  zoomBy(step: 1 | -1): void {
    this.viewport.zoomBy(step);
  }

  setZoomStage(s: number): void {
    this.viewport.setZoomStage(s);
  }

  // --- leaving ----------------------------------------------------------------------------------

  private later(fn: () => void, ms: number): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.left) fn();
    }, ms);
    this.timers.add(t);
  }

  leave(): void {
    if (this.left) return;
    this.left = true;
    this.abort.abort();
    this.closeStream?.();
    this.watchdog?.dispose();
    this.redraw.cancel();
    this.viewport.cancel();
    this.timers.forEach((t) => clearTimeout(t));
    if (this.playing) this.props.current.onPlayChange?.(false);
    this.playing = false;
    // The stop and the wave's teardown wait until the task that left this view has done its own
    // work: when a view for the next file replaces this one, its load goes out first.
    const { player, selection, cleanups, ws } = this;
    this.player = null;
    this.selection = null;
    this.cleanups = [];
    this.ws = null;
    queueMicrotask(() => {
      if (player) {
        player.stop();
        player.dispose();
      }
      selection?.destroy();
      cleanups.forEach((c) => {
        try {
          c();
        } catch {
          /* the wave is going away */
        }
      });
      ws?.destroy();
    });
  }
}
