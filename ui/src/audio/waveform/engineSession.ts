// The engine's side of one mount: loading the file into the native engine, the adopted player and
// its play state, the transport commands and the engine's faults. What the rest of the view does
// with each outcome (becoming ready, the waiting wave, following the analysis) is its host's.
import type { WebLogger } from '../../diagnostics/webLogger';
import { classifyEngineFault, classifyLoadError, loadFailureRecord, type NativeAudioClient } from '../nativeClient';
import type { NativePlayer, PlayerSettings } from '../nativePlayer';
import type { Carry, PropsRef, Selection } from './types';

export interface EngineHost {
  left(): boolean;
  /** The selection the player loops and starts from. */
  readonly selection: { current: Selection | null };
  /** The player drew its playhead at `t`. */
  setCursor(t: number): void;
  /** Moves the drawn cursor when no player is there to do it. */
  moveCursor(t: number): void;
  bringIntoView(t?: number): void;
  /** The engine will not load the file now (held, no host, refused): the view goes on without it. */
  settled(): void;
  /** The file is loaded and its player adopted. */
  loaded(player: NativePlayer): void;
  /** The engine cannot reach the file: it will not settle, but the wave need not wait. */
  unreachable(reason: 'unreachable' | 'missing'): void;
  unsupported(kind: 'format' | 'read' | 'decode'): void;
  /** Only the coarse peaks will be shown, for this reason. */
  stopped(reason: string): void;
  /** Builds this view again (and plays it once built). */
  rebuild(play: boolean): void;
}

export class EngineSession {
  private current: NativePlayer | null = null;
  private playing = false;
  private atRest = true;
  private done = false;
  // The engine refused the file as unavailable: it will not settle, but the wave need not wait.
  private refusedUnavailable = false;
  private queuedPlay: boolean;
  private holding: boolean;
  private settings: PlayerSettings;
  // The load was refused for a cause a new load may not meet again (the output, the engine, a read
  // of the source): play then rebuilds the view instead of doing nothing.
  private refusedRetryable = false;
  private abort = new AbortController();
  private readonly loopSelectionRef: { current: boolean };
  private readonly loopFileRef: { current: boolean };

  constructor(
    private readonly audio: NativeAudioClient,
    private readonly logger: WebLogger,
    private readonly props: PropsRef,
    private readonly carry: Carry,
    private readonly requestRebuild: () => void,
    private readonly host: EngineHost,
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
    this.holding = p.deferEngine === true && carry.releasedFor !== p.fileId;
    this.loopSelectionRef = {
      get current() {
        return props.current.loopRegion === true;
      },
    };
    this.loopFileRef = {
      get current() {
        return props.current.loopFile === true;
      },
    };
  }

  private get p() {
    return this.props.current;
  }

  /** The player while the engine has the file loaded. */
  get player(): NativePlayer | null {
    return this.current;
  }

  /** The load was answered, or will not be sent: the view goes on with or without a player. */
  get settled(): boolean {
    return this.done;
  }

  /** The engine answered that it cannot reach the file. */
  get answered(): boolean {
    return this.refusedUnavailable;
  }

  /** The engine waits for a play before it loads the file. */
  get held(): boolean {
    return this.holding;
  }

  /** Whether a play was pressed before the view became ready; it is taken only once. */
  takeQueuedPlay(): boolean {
    const queued = this.queuedPlay;
    this.queuedPlay = false;
    return queued;
  }

  async start(): Promise<void> {
    if (this.holding) {
      this.done = true;
      this.host.settled();
      return;
    }
    // A host already known to be present is not waited for (the load is sent in this call).
    const presence = this.audio.currentHostPresence() === 'present' ? 'present' : await this.audio.probeNativeHost();
    if (this.host.left()) return;
    if (presence !== 'present') {
      this.done = true;
      this.queuedPlay = false;
      this.host.settled();
      return;
    }
    const fileId = this.p.fileId;
    try {
      const player = await this.audio.openNativePlayer(
        fileId,
        {
          onPlayChange: (playing) => {
            if (this.host.left()) return;
            this.playing = playing;
            if (playing) this.atRest = false;
            this.p.onPlayChange?.(playing);
          },
          onFinish: () => {
            if (this.host.left()) return;
            this.atRest = true;
            this.p.onFinish?.();
          },
          onTimeUpdate: (t) => {
            if (!this.host.left()) this.p.onTimeUpdate?.(t);
          },
          setCursor: (t) => this.host.setCursor(t),
        },
        { selection: this.host.selection, loopSelection: this.loopSelectionRef, loopFile: this.loopFileRef },
        { ...this.settings },
        (code, detail) => this.onFault(code, detail),
        this.abort.signal,
      );
      if (this.host.left() || !player.isLive()) {
        player.dispose();
        return;
      }
      this.current = player;
      // Play first: the report to the owner, building the wave and following the analysis wait
      // until the play is sent.
      this.done = true;
      this.host.loaded(player);
    } catch (err) {
      if (this.host.left()) return;
      const record = loadFailureRecord(fileId, err);
      this.logger.record('audio.native_refused', 'ERROR', { file_id: record.fileId, code: record.code, message: record.message });
      console.error('[velmo-preview] native engine refused this file - nothing will play it', err);
      const kind = classifyLoadError(err);
      if (kind === 'unavailable' || kind === 'missing') {
        this.refusedUnavailable = true;
        this.host.unreachable(kind === 'missing' ? 'missing' : 'unreachable');
        return;
      }
      if (kind === 'format' || kind === 'read') this.host.unsupported(kind);
      this.refusedRetryable = kind !== 'format';
      this.done = true;
      this.queuedPlay = false;
      this.host.stopped('the audio engine could not open this file, so only the coarse peaks are available');
      this.host.settled();
    }
  }

  private onFault(code: string, detail: string): void {
    if (this.host.left()) return;
    this.logger.record('audio.native_fault', 'ERROR', { file_id: this.p.fileId, code, detail });
    console.error('[velmo-preview] native engine fault (' + code + ') - playback stops', detail);
    this.current?.dispose();
    this.current = null;
    if (this.playing) {
      this.playing = false;
      this.p.onPlayChange?.(false);
    }
    this.host.stopped('the audio engine stopped on this file, so only the coarse peaks are available');
    if (classifyEngineFault(code) === 'decode') this.host.unsupported('decode');
  }

  // --- transport -------------------------------------------------------------------------------

  releaseHold(): void {
    this.carry.releasedFor = this.p.fileId;
    this.carry.playAfterRebuild = true;
    this.holding = false;
    this.p.onEngineHoldRelease?.();
    this.requestRebuild();
  }

  playPause(): void {
    if (this.holding) {
      this.releaseHold();
      return;
    }
    if (this.current) {
      const wasAtRest = this.atRest && !this.playing;
      this.current.playPause();
      if (wasAtRest) this.host.bringIntoView();
      return;
    }
    if (!this.done) {
      this.queuedPlay = !this.queuedPlay;
      return;
    }
    if (this.refusedRetryable) {
      this.host.rebuild(true);
      return;
    }
    const presence = this.audio.currentHostPresence();
    if (presence !== undefined && presence !== 'present') {
      this.carry.playAfterRebuild = true;
      void this.audio.probeNativeHost().then((p) => {
        if (p === 'present') this.host.rebuild(false);
        else this.carry.playAfterRebuild = false;
      });
    }
  }

  returnToStart(): void {
    const target = this.host.selection.current?.start ?? 0;
    this.host.bringIntoView(target);
    if (this.current) {
      if (this.playing) this.current.audition(target);
      else this.stop();
    } else this.stop();
  }

  stop(): void {
    this.atRest = true;
    this.queuedPlay = false;
    if (this.current) this.current.stop();
    else {
      const sel = this.host.selection.current;
      if (sel) this.host.moveCursor(sel.start);
    }
  }

  /** Plays from `t`, or only moves the cursor there when there is no player. */
  audition(t: number): void {
    if (this.current) this.current.audition(t);
    else this.host.moveCursor(t);
  }

  setSettings(change: Partial<PlayerSettings>): void {
    this.settings = { ...this.settings, ...change };
    if (!this.current) return;
    if (change.volume !== undefined) this.current.setVolume(change.volume);
    if (change.rate !== undefined) this.current.setRate(change.rate, change.preservePitch ?? this.settings.preservePitch);
    if (change.pitch !== undefined) this.current.setPitch(change.pitch);
  }

  // --- leaving ----------------------------------------------------------------------------------

  /** Cancels a load still out. */
  cancel(): void {
    this.abort.abort();
  }

  /** Tells the owner playback ended and hands over the player, for the caller to stop and dispose. */
  leave(): NativePlayer | null {
    if (this.playing) this.props.current.onPlayChange?.(false);
    this.playing = false;
    const player = this.current;
    this.current = null;
    return player;
  }
}
