// The engine's dense analysis as the page reads it: the binary buffer, the stream of revisions for one
// gen, the watchdog that notices detail that never comes or stops coming, the merge of the detail over
// the sidecar's coarse peaks, and how complete the drawn detail is.
import type { WaveformPeaks } from '../sidecar/client';

export interface AnalysisSnapshot {
  gen: number;
  revision: number;
  frames: number;
  sampleRate: number;
  channels: number;
  buckets: number;
  coveredFrames: number;
  complete: boolean;
  failed: string | null;
  done: boolean[];
  min: Float32Array[];
  max: Float32Array[];
  rms: Float32Array[];
  unchanged?: false;
}

export interface UnchangedAnalysis {
  gen: number;
  revision: number;
  frames: number;
  coveredFrames: number;
  complete: boolean;
  unchanged: true;
}

export interface WaveChannel {
  max: Float32Array;
  min: Float32Array;
  peak: number;
}

export interface WaveData {
  buckets: number;
  channels: WaveChannel[];
  trueMinMax: boolean;
  source: 'peaks' | 'native';
  coverage?: boolean[];
  coveredFraction?: number;
}

export type VerdictKind = 'never_arrived' | 'failed' | 'stalled';
export interface DetailVerdict {
  kind: VerdictKind;
  reason: string;
}

export interface DetailState {
  kind: 'complete' | 'unavailable' | 'partial' | 'seed';
  covered: number;
  reason?: string;
}

const HEADER = 54;

/** A u64 read exactly as a number (the values stay below 2^53). */
function u64(view: DataView, at: number): number {
  return Number(view.getBigUint64(at, true));
}

/**
 * Parses a `native_audio_analysis` answer. The float blocks follow a variable-length text and bitmap,
 * so they are read through a DataView, never through a typed-array view on the buffer.
 */
export function parseAnalysisBuffer(input: ArrayBuffer | Uint8Array | null | undefined): AnalysisSnapshot | UnchangedAnalysis | undefined {
  if (!input) return undefined;
  const bytes = input instanceof Uint8Array ? input : input instanceof ArrayBuffer ? new Uint8Array(input) : null;
  if (!bytes || bytes.byteLength < HEADER) return undefined;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes[0] !== 0x5a || bytes[1] !== 0x55 || bytes[2] !== 0x4e || bytes[3] !== 0x41) return undefined;
  if (view.getUint16(4, true) !== 1) return undefined;
  const flags = view.getUint16(6, true);
  const gen = u64(view, 8);
  if (gen === 0) return undefined;
  const revision = u64(view, 16);
  const frames = u64(view, 24);
  const coveredFrames = u64(view, 44);
  const complete = (flags & 1) !== 0;
  if (flags & 4) return { gen, revision, frames, coveredFrames, complete, unchanged: true };
  const sampleRate = view.getUint32(32, true);
  const channels = view.getUint32(36, true);
  const buckets = view.getUint32(40, true);
  if (channels === 0 || buckets === 0) return undefined;
  const textLength = view.getUint16(52, true);
  if (bytes.byteLength < HEADER + textLength) return undefined;
  const bitmapAt = HEADER + textLength;
  const bitmapLength = Math.ceil(buckets / 8);
  const floatsAt = bitmapAt + bitmapLength;
  if (bytes.byteLength < floatsAt + channels * buckets * 12) return undefined;
  const failed = flags & 2 ? new TextDecoder().decode(bytes.subarray(HEADER, HEADER + textLength)) : null;
  const done = new Array<boolean>(buckets);
  for (let i = 0; i < buckets; i++) done[i] = (bytes[bitmapAt + (i >> 3)] & (1 << (i & 7))) !== 0;
  const min: Float32Array[] = [];
  const max: Float32Array[] = [];
  const rms: Float32Array[] = [];
  const read = (at: number) => {
    const out = new Float32Array(buckets);
    for (let i = 0; i < buckets; i++) out[i] = view.getFloat32(at + i * 4, true);
    return out;
  };
  for (let c = 0; c < channels; c++) {
    const base = floatsAt + c * buckets * 12;
    min.push(read(base));
    max.push(read(base + buckets * 4));
    rms.push(read(base + buckets * 8));
  }
  return { gen, revision, frames, sampleRate, channels, buckets, coveredFrames, complete, failed, done, min, max, rms };
}

export type AnalysisFetch = (gen: number, sinceRevision: number) => Promise<unknown>;
export type AnalysisListen = (handler: (payload: unknown) => void) => (() => void) | PromiseLike<() => void>;

/** Follows the analysis of one gen; returns the close function. */
export function openAnalysisStream(
  gen: number,
  fetch: AnalysisFetch,
  listen: AnalysisListen,
  onSnapshot: (snapshot: AnalysisSnapshot) => void,
): () => void {
  let closed = false;
  let inFlight = false;
  let queued = false;
  let sinceRevision = 0;
  let lastDelivered = -1;
  let unlisten: (() => void) | null = null;

  const run = () => {
    if (closed) return;
    if (inFlight) {
      queued = true;
      return;
    }
    inFlight = true;
    Promise.resolve()
      .then(() => fetch(gen, sinceRevision))
      .then(
        (answer) => {
          if (closed) return;
          const parsed = parseAnalysisBuffer(answer as ArrayBuffer);
          if (!parsed || parsed.gen !== gen) return;
          sinceRevision = parsed.revision;
          if (parsed.unchanged) return;
          if (parsed.revision !== lastDelivered) {
            lastDelivered = parsed.revision;
            onSnapshot(parsed);
          }
        },
        () => {},
      )
      .finally(() => {
        inFlight = false;
        if (queued && !closed) {
          queued = false;
          run();
        }
      });
  };

  const onAnnouncement = (payload: unknown) => {
    const p = payload as { gen?: unknown; revision?: unknown } | null;
    if (!p || p.gen !== gen || typeof p.revision !== 'number') return;
    if (p.revision > lastDelivered) run();
  };

  let handle: ReturnType<AnalysisListen>;
  try {
    handle = listen(onAnnouncement);
  } catch {
    run();
    return () => {
      closed = true;
    };
  }
  if (typeof handle === 'function') unlisten = handle;
  Promise.resolve(handle).then(
    (off) => {
      if (closed) {
        off();
        return;
      }
      unlisten = off;
      run();
    },
    () => run(),
  );
  return () => {
    closed = true;
    unlisten?.();
    unlisten = null;
  };
}

export interface WatchdogTimers {
  set(cb: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const defaultTimers: WatchdogTimers = {
  set: (cb, ms) => setTimeout(cb, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function createDetailWatchdog(
  onVerdict: (verdict: DetailVerdict | null) => void,
  timers: WatchdogTimers = defaultTimers,
  options: { firstMs?: number; stallMs?: number } = {},
) {
  const firstMs = options.firstMs ?? 5000;
  const stallMs = options.stallMs ?? 20000;
  let verdict: DetailVerdict | null = null;
  let timer: unknown = null;
  let seen = false;
  let disposed = false;
  const clear = () => {
    if (timer !== null) timers.clear(timer);
    timer = null;
  };
  const set = (v: DetailVerdict | null) => {
    if (disposed) return;
    const same = v === null ? verdict === null : verdict !== null && verdict.kind === v.kind && verdict.reason === v.reason;
    verdict = v;
    if (!same) onVerdict(v);
  };
  return {
    armed() {
      if (disposed) return;
      clear();
      timer = timers.set(() => {
        timer = null;
        if (!seen) set({ kind: 'never_arrived', reason: 'no detail arrived within ' + Math.round(firstMs / 1000) + ' s of the native load' });
      }, firstMs);
    },
    noteUpdate(snapshot: Pick<AnalysisSnapshot, 'failed' | 'complete'>) {
      if (disposed) return;
      seen = true;
      clear();
      if (snapshot.failed !== null && !snapshot.complete) {
        set({ kind: 'failed', reason: 'the analysis failed: ' + snapshot.failed });
        return;
      }
      set(null);
      if (!snapshot.complete) {
        timer = timers.set(() => {
          timer = null;
          set({
            kind: 'stalled',
            reason: 'the detail stopped arriving for ' + Math.round(stallMs / 1000) + ' s before it was complete',
          });
        }, stallMs);
      }
    },
    dispose() {
      clear();
      disposed = true;
    },
    verdict: () => verdict,
  };
}

export function peaksToWaveData(peaks: WaveformPeaks): WaveData {
  const channels = peaks.peaks.map((values) => {
    const max = new Float32Array(values.length);
    const min = new Float32Array(values.length);
    let peak = 0;
    for (let i = 0; i < values.length; i++) {
      const v = Math.abs(values[i]);
      max[i] = v;
      min[i] = -v;
      if (v > peak) peak = v;
    }
    return { max, min, peak };
  });
  return { buckets: peaks.peaks[0]?.length ?? 0, channels, trueMinMax: false, source: 'peaks' };
}

/**
 * Whether every bucket counts as done. The back end sets the complete flag once the whole source was
 * analysed; a source shorter than the bucket count leaves buckets that can never fill, so the flag
 * stands for them.
 */
function allDone(snapshot: AnalysisSnapshot): boolean {
  return snapshot.complete || snapshot.done.every(Boolean);
}

export function mergeWaveDetail(coarse: WaveData | null | undefined, snapshot: AnalysisSnapshot | null | undefined): WaveData | undefined {
  if (!snapshot) return coarse ?? undefined;
  const n = snapshot.buckets;
  const a = coarse ? coarse.buckets : 0;
  const complete = allDone(snapshot);
  const channels: WaveChannel[] = [];
  for (let c = 0; c < snapshot.channels; c++) {
    const seed = coarse && a > 0 && coarse.channels.length > 0 ? coarse.channels[Math.min(c, coarse.channels.length - 1)] : null;
    const max = new Float32Array(n);
    const min = new Float32Array(n);
    let peak = 0;
    const smax = snapshot.max[c];
    const smin = snapshot.min[c];
    for (let x = 0; x < n; x++) {
      if (complete || snapshot.done[x]) {
        max[x] = smax[x];
        min[x] = smin[x];
      } else if (seed) {
        const y = Math.abs(seed.max[Math.min(a - 1, Math.floor((x * a) / n))]);
        max[x] = y;
        min[x] = -y;
      } else {
        max[x] = NaN;
        min[x] = NaN;
        continue;
      }
      const m = Math.max(Math.abs(max[x]), Math.abs(min[x]));
      if (m > peak) peak = m;
    }
    channels.push({ max, min, peak });
  }
  const data: WaveData = {
    buckets: n,
    channels,
    trueMinMax: complete,
    source: 'native',
    coveredFraction: snapshot.frames === 0 ? 0 : snapshot.coveredFrames / snapshot.frames,
  };
  if (!complete) data.coverage = snapshot.done.slice();
  return data;
}

/** What is shown after a snapshot or new coarse peaks. */
export function shownWaveData(
  shown: WaveData | undefined,
  coarse: WaveData | undefined,
  snapshot: AnalysisSnapshot | undefined,
): WaveData | undefined {
  if (snapshot && snapshot.complete && shown && shown.source === 'native') {
    return shown.coverage ? mergeWaveDetail(coarse, snapshot) : shown;
  }
  if (snapshot) return mergeWaveDetail(coarse, snapshot);
  return coarse;
}

export function detailStateOf(
  shown: WaveData | undefined,
  snapshot: AnalysisSnapshot | undefined,
  verdict: DetailVerdict | null,
  engineReason: string | null,
): DetailState | undefined {
  const covered = shown?.coveredFraction ?? 0;
  if (shown && shown.source === 'native' && shown.trueMinMax) return { kind: 'complete', covered: 1 };
  if (verdict) return { kind: 'unavailable', covered, reason: verdict.reason };
  if (snapshot && snapshot.failed !== null && !snapshot.complete) {
    return { kind: 'unavailable', covered, reason: 'the analysis failed: ' + snapshot.failed };
  }
  if (engineReason) return { kind: 'unavailable', covered: 0, reason: engineReason };
  if (snapshot) return { kind: 'partial', covered };
  if (shown) return { kind: 'seed', covered: 0 };
  return undefined;
}

/** Whether a new detail state is worth reporting after `prev`. */
export function detailStateChanged(prev: DetailState | undefined, next: DetailState | undefined): boolean {
  if (!next) return false;
  if (!prev) return true;
  return prev.kind !== next.kind || prev.reason !== next.reason || Math.abs(prev.covered - next.covered) >= 0.005 - 1e-12;
}
