// A native player: the page's handle on one source the engine has loaded (one gen). It numbers and
// sends the transport commands, follows the engine's events for its gen and turns the position
// anchors into a playhead drawn at display rate.
import type { EngineLink, LiveRefs } from './engineLink';

export interface PlayerCallbacks {
  onPlayChange(playing: boolean): void;
  onTimeUpdate(seconds: number): void;
  onFinish(): void;
  setCursor(seconds: number): void;
}

export interface PlayerSettings {
  volume: number;
  rate: number;
  preservePitch: boolean;
  pitch: number;
}

export interface Anchor {
  pos: number;
  audibleAt: number;
  rate: number;
}

export interface FrameSource {
  request(cb: () => void): number;
  cancel(id: number): void;
}

export const displayFrames: FrameSource = {
  request: (cb) => requestAnimationFrame(() => cb()),
  cancel: (id) => cancelAnimationFrame(id),
};

const MAX_ANCHORS = 16;

type CmdKind = 'play' | 'play_pause' | 'seek' | 'stop' | 'sync';

interface EngineEventLike {
  kind?: unknown;
  gen?: unknown;
  pos_s?: unknown;
  mono_us?: unknown;
  latency_s?: unknown;
  rate?: unknown;
  playing?: unknown;
  finish?: unknown;
  code?: unknown;
  detail?: unknown;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** Where the playhead stands at engine time `now` (seconds), from the anchors and the loop rules. */
export function playheadAt(
  now: number,
  state: {
    playing: boolean;
    rest: number;
    anchors: readonly Anchor[];
    duration: number;
    selection: { start: number; end: number } | null;
    loopSelection: boolean;
    loopFile: boolean;
  },
): number {
  if (!state.playing) return state.rest;
  const { anchors, selection, duration } = state;
  let anchor: Anchor | undefined;
  for (let i = anchors.length - 1; i >= 0; i--) {
    if (anchors[i].audibleAt <= now) {
      anchor = anchors[i];
      break;
    }
  }
  if (!anchor) return anchors.length ? anchors[0].pos : state.rest;
  let p = anchor.pos + (now - anchor.audibleAt) * anchor.rate;
  let loop: { start: number; end: number } | null = null;
  if (selection) loop = state.loopSelection ? selection : null;
  else if (state.loopFile) loop = { start: 0, end: duration };
  if (loop) {
    const length = loop.end - loop.start;
    if (length > 0 && p >= loop.end) p = loop.start + ((((p - loop.start) % length) + length) % length);
  } else if (selection && anchor.pos < selection.end - 0.001 && p > selection.end) {
    p = selection.end;
  }
  return Math.min(p, duration);
}

export class NativePlayer {
  readonly sourceGen: number;
  readonly duration: number;
  private disposed = false;
  private faulted = false;
  private playing = false;
  private settings: PlayerSettings;
  private playStates = 0;
  private anchors: Anchor[] = [];
  private rest = 0;
  private frame: number | null = null;
  private unlisten: (() => void) | null = null;
  private finishTimer: ReturnType<typeof setTimeout> | null = null;
  private commandsSent = 0;

  constructor(
    load: { gen: number; duration: number },
    private readonly callbacks: PlayerCallbacks,
    private readonly refs: LiveRefs,
    initial: PlayerSettings,
    private readonly onFault: (code: string, detail: string) => void,
    private readonly link: Pick<EngineLink, 'bridge' | 'nextTransportSeq' | 'clockNow'>,
    private readonly frames: FrameSource = displayFrames,
  ) {
    this.sourceGen = load.gen;
    this.duration = load.duration;
    this.settings = { ...initial };
  }

  /** Starts following the engine's events for this gen. */
  attach(): void {
    this.unlisten = this.link.bridge.listen('native-audio-event', (payload) => this.onEvent(payload as EngineEventLike));
  }

  detach(): void {
    this.unlisten?.();
    this.unlisten = null;
  }

  isLive(): boolean {
    return !this.disposed && !this.faulted;
  }

  isPlaying(): boolean {
    return this.playing;
  }

  /** Whether any transport command has gone out for this source. */
  hasSentCommands(): boolean {
    return this.commandsSent > 0;
  }

  playPause(): void {
    this.send('play_pause');
  }
  playFromStart(): void {
    this.send('play', 0);
  }
  audition(seconds: number): void {
    this.send('play', seconds);
  }
  seek(seconds: number): void {
    this.send('seek', seconds);
  }
  stop(): void {
    this.send('stop');
  }
  regionCleared(): void {
    this.send('sync');
  }
  syncLoop(): void {
    this.send('sync');
  }
  sync(): void {
    this.send('sync');
  }
  setVolume(volume: number): void {
    this.settings.volume = volume;
    this.send('sync');
  }
  setRate(rate: number, preservePitch: boolean): void {
    this.settings.rate = rate;
    this.settings.preservePitch = preservePitch;
    this.send('sync');
  }
  setPitch(semitones: number): void {
    this.settings.pitch = semitones;
    this.send('sync');
  }

  dispose(): void {
    this.disposed = true;
    this.stopFrames();
    this.detach();
    if (this.finishTimer !== null) clearTimeout(this.finishTimer);
    this.finishTimer = null;
  }

  /** The playhead at engine time `now`. */
  playheadAt(now: number): number {
    return playheadAt(now, {
      playing: this.playing,
      rest: this.rest,
      anchors: this.anchors,
      duration: this.duration,
      selection: this.refs.selection.current,
      loopSelection: this.refs.loopSelection.current,
      loopFile: this.refs.loopFile.current,
    });
  }

  private send(kind: CmdKind, pos?: number): void {
    if (this.disposed) return;
    let seq: number;
    try {
      seq = this.link.nextTransportSeq();
    } catch (err) {
      console.error('[native-audio] refusing to send an unordered command', err);
      return;
    }
    const sel = this.refs.selection.current;
    const cmd: Record<string, unknown> = {
      kind,
      seq,
      gen: this.sourceGen,
      params: {
        rate: this.settings.rate,
        pitch_semitones: this.settings.pitch,
        preserve_pitch: this.settings.preservePitch,
        volume: this.settings.volume,
        region_start_s: sel ? sel.start : null,
        region_end_s: sel ? sel.end : null,
        loop_region: this.refs.loopSelection.current,
        loop_file: this.refs.loopFile.current,
      },
    };
    if (kind === 'play' || kind === 'seek') cmd.pos_s = pos ?? 0;
    if (kind === 'stop') cmd.tag = 'engine.stop';
    this.commandsSent++;
    this.link.bridge.invoke('native_audio_cmd', { cmd }).catch((err) => console.error('[native-audio] cmd failed', err));
  }

  /** A terminal fault the engine had recorded before this player followed its events. */
  faultBeforeAdoption(code: string, detail: string): void {
    this.onEvent({ kind: 'fault', gen: this.sourceGen, code, detail });
  }

  private onEvent(ev: EngineEventLike): void {
    if (this.disposed || !ev || ev.gen !== this.sourceGen) return;
    switch (ev.kind) {
      case 'fault': {
        if (this.faulted) return;
        this.faulted = true;
        this.stopFrames();
        const code = String(ev.code ?? '');
        const detail = String(ev.detail ?? '');
        console.error('[native-audio] gen ' + this.sourceGen + ': TERMINAL fault (' + code + ') - ' + detail);
        this.onFault(code, detail);
        return;
      }
      case 'anchor': {
        // A position or clock that is not a number (NaN arrives as null) would poison the playhead.
        if (!finite(ev.pos_s) || !finite(ev.mono_us)) return;
        const latency = finite(ev.latency_s) ? ev.latency_s : 0;
        const rate = finite(ev.rate) ? ev.rate : 1;
        this.anchors.push({ pos: ev.pos_s, audibleAt: ev.mono_us / 1e6 + latency, rate });
        if (this.anchors.length > MAX_ANCHORS) this.anchors.splice(0, this.anchors.length - MAX_ANCHORS);
        return;
      }
      case 'play_state': {
        if (ev.playing === true) {
          this.playStates++;
          if (!this.playing) {
            this.playing = true;
            this.callbacks.onPlayChange(true);
            this.startFrames();
          }
          return;
        }
        // A stop whose position is not a number still stops: the playhead comes to rest where it
        // stands now rather than the page going on as if it played.
        const pos = finite(ev.pos_s) ? ev.pos_s : this.playheadAt(this.link.clockNow());
        if (ev.finish !== true || !finite(ev.mono_us)) {
          this.playStates++;
          this.comeToRest(pos, ev.finish === true);
          return;
        }
        const mark = ++this.playStates;
        const latency = finite(ev.latency_s) ? ev.latency_s : 0;
        const ahead = (ev.mono_us / 1e6 + latency - this.link.clockNow()) * 1000;
        // Without a measured clock offset the difference is meaningless; the finish is never held
        // back longer than the output latency plus a second.
        const delay = Math.min(Math.max(0, ahead), (latency + 1) * 1000);
        if (this.finishTimer !== null) clearTimeout(this.finishTimer);
        this.finishTimer = setTimeout(() => {
          this.finishTimer = null;
          if (this.disposed || this.playStates !== mark) return;
          this.comeToRest(pos, true);
        }, delay);
        return;
      }
      default:
        return;
    }
  }

  private comeToRest(p: number, finished: boolean): void {
    this.playing = false;
    this.stopFrames();
    this.rest = p;
    this.anchors = [];
    this.callbacks.onPlayChange(false);
    if (finished) this.callbacks.onFinish();
    this.callbacks.setCursor(p);
    this.callbacks.onTimeUpdate(p);
  }

  private startFrames(): void {
    if (this.frame !== null || this.disposed) return;
    const tick = () => {
      this.frame = null;
      if (this.disposed || !this.playing) return;
      const t = this.playheadAt(this.link.clockNow());
      this.callbacks.setCursor(t);
      this.callbacks.onTimeUpdate(t);
      this.frame = this.frames.request(tick);
    };
    this.frame = this.frames.request(tick);
  }

  private stopFrames(): void {
    if (this.frame === null) return;
    this.frames.cancel(this.frame);
    this.frame = null;
  }
}

/**
 * The last steps of a load: follow the events and hand the engine the page's settings. Every
 * command carries the settings, so a caller that plays at once sends its play first and no "sync"
 * goes before it; otherwise one "sync" follows as soon as the caller's own work is done. Whether
 * the source faulted before the page followed its events is asked then too, not before the first
 * commands (the first play waits for no extra round trip); such a fault reaches the owner through
 * `onFault` like one that arrives as an event, and the load is cancelled.
 */
export async function adoptNativePlayer(
  load: { gen: number; duration: number },
  callbacks: PlayerCallbacks,
  refs: LiveRefs,
  initial: PlayerSettings,
  onFault: (code: string, detail: string) => void,
  cancel: () => void,
  link: EngineLink,
  frames?: FrameSource,
): Promise<NativePlayer> {
  const player = new NativePlayer(load, callbacks, refs, initial, onFault, link, frames);
  player.attach();
  // Once the caller's first commands (its play) are out; a fault found then stops the player.
  setTimeout(() => {
    if (!player.isLive()) return;
    if (!player.hasSentCommands()) player.sync();
    void link.measureClockOffset();
    link.bridge.invoke('native_audio_fault_state', { gen: load.gen }).then(
      (fault) => {
        if (!fault || typeof fault !== 'object' || (fault as { gen?: unknown }).gen !== load.gen || !player.isLive()) return;
        const f = fault as { code?: unknown; detail?: unknown };
        console.error('[native-audio] gen ' + load.gen + ': TERMINAL fault before adoption (' + String(f.code ?? '') + ')');
        cancel();
        player.faultBeforeAdoption(String(f.code ?? ''), String(f.detail ?? ''));
      },
      () => {},
    );
  }, 0);
  return player;
}
