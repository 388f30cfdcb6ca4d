// The page's side of the native audio engine: the audio id block and the two counters drawn from it,
// the host probe, the engine clock offset, the forwarding of default-output changes, and loading a
// file with a bounded retry before handing it to a native player.
import { hasBridge, invoke, listen } from '../bridge';
import { recordWebEvent } from '../diagnostics/webLogger';
import { adoptNativePlayer, type NativePlayer, type PlayerCallbacks, type PlayerSettings } from './nativePlayer';

export type HostPresence = 'present' | 'absent' | 'refused';
export type LoadErrorClass = 'unavailable' | 'missing' | 'format' | 'read' | 'other';
export type EngineFaultClass = 'decode' | 'output' | 'other';

export interface AudioError {
  code: string;
  message: string;
  action?: null;
}

export interface LoadRetryPolicy {
  maxAttempts: number;
  totalBudgetMs: number;
  backoffMs: number[];
}

export const loadRetryPolicy: LoadRetryPolicy = { maxAttempts: 4, totalBudgetMs: 1500, backoffMs: [50, 150, 400] };

export const nativeClientConfig = { blockTimeoutMs: 2000, probeTimeoutMs: 2000 };

const BLOCK = 4294967296;
const RETRYABLE = new Set(['stream_not_open', 'output_device_gone', 'output_open_failed']);

interface ClientState {
  idBase: number;
  blockNumber: number;
  highestIssued: number;
  lastTransportSeq: number;
  lastLoadRequestId: number;
  pendingBlock: Promise<number> | null;
  presence: HostPresence | undefined;
  presenceListeners: Set<(p: HostPresence) => void>;
  pendingProbe: Promise<HostPresence> | null;
  hostFaultLogged: boolean;
  clockOffsetMs: number | null;
  forwarding: boolean;
}

function freshState(): ClientState {
  return {
    idBase: 0,
    blockNumber: 0,
    highestIssued: 0,
    lastTransportSeq: 0,
    lastLoadRequestId: 0,
    pendingBlock: null,
    presence: undefined,
    presenceListeners: new Set(),
    pendingProbe: null,
    hostFaultLogged: false,
    clockOffsetMs: null,
    forwarding: false,
  };
}

let s: ClientState = freshState();

export function resetNativeClientForTests(): void {
  s = freshState();
}

function messageOf(err: unknown): string {
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

const OUT_OF_STEP = ". Velmo's interface and its audio engine are out of step for this window.";

function unattached(detail: string): AudioError {
  return {
    code: 'audio_client_unattached',
    message:
      "this page could not take an audio id block, so nothing it sends can be ordered against the engine (" +
      detail +
      ')' +
      OUT_OF_STEP,
    action: null,
  };
}

function spent(detail: string): AudioError {
  return {
    code: 'audio_client_unattached',
    message: "this page's audio id block is spent (" + detail + ')' + OUT_OF_STEP,
    action: null,
  };
}

/** The page's audio id block (block number << 32), taken once per page. */
export function takeAudioIdBlock(): Promise<number> {
  if (s.idBase) return Promise.resolve(s.idBase);
  if (s.pendingBlock) return s.pendingBlock;
  const state = s;
  const request = new Promise<number>((resolve, reject) => {
    let settled = false;
    const fail = (reason: string) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (state.pendingBlock === request) state.pendingBlock = null;
      const record = unattached(reason);
      console.error('[native-audio] ' + record.message);
      reject(record);
    };
    const timer = setTimeout(() => fail('no answer within ' + nativeClientConfig.blockTimeoutMs + ' ms'), nativeClientConfig.blockTimeoutMs);
    invoke<unknown>('native_audio_client_id_base').then(
      (answer) => {
        if (settled) return;
        if (typeof answer !== 'number' || !Number.isSafeInteger(answer) || answer <= state.highestIssued) {
          console.error(
            '[native-audio] refusing a client id base of ' +
              String(answer) +
              ': not a safe integer strictly above the ' +
              state.highestIssued +
              ' already issued (VELMO-204)',
          );
          fail('the host answered ' + String(answer));
          return;
        }
        settled = true;
        clearTimeout(timer);
        state.pendingBlock = null;
        state.idBase = answer;
        state.blockNumber = Math.floor(answer / BLOCK);
        state.lastTransportSeq = answer;
        state.lastLoadRequestId = answer;
        state.highestIssued = answer;
        resolve(answer);
      },
      (err) => fail(messageOf(err)),
    );
  });
  s.pendingBlock = request;
  return request;
}

function drawId(which: 'lastTransportSeq' | 'lastLoadRequestId', label: string): number {
  if (!s.idBase) throw unattached("no id block for this page's " + label);
  const n = s[which] + 1;
  if (Math.floor(n / BLOCK) !== s.blockNumber) throw spent(label + ' past block ' + s.blockNumber);
  s[which] = n;
  if (n > s.highestIssued) s.highestIssued = n;
  return n;
}

export function nextTransportSeq(): number {
  return drawId('lastTransportSeq', 'transport seq');
}

export function nextLoadRequestId(): number {
  return drawId('lastLoadRequestId', 'load request id');
}

// --- host presence ----------------------------------------------------------------------------

const hostFaults = {
  absent: {
    code: 'native_host_absent',
    event: 'audio.native_host_absent',
    message: 'no native audio host answered in this page, so there is no playback engine',
  },
  refused: {
    code: 'native_host_refused',
    event: 'audio.native_host_refused',
    message: 'the native audio host answered but declined to provide a playback engine',
  },
} as const;

export function currentHostPresence(): HostPresence | undefined {
  return s.presence;
}

export function subscribeHostPresence(listener: (p: HostPresence) => void): () => void {
  const state = s;
  state.presenceListeners.add(listener);
  if (state.presence !== undefined) listener(state.presence);
  return () => {
    state.presenceListeners.delete(listener);
  };
}

function setPresence(p: HostPresence): void {
  const changed = s.presence !== p;
  s.presence = p;
  if (changed) for (const l of [...s.presenceListeners]) l(p);
}

export function probeNativeHost(): Promise<HostPresence> {
  if (s.pendingProbe) return s.pendingProbe;
  const state = s;
  const probe = new Promise<{ presence: HostPresence; reason: string }>((resolve) => {
    let settled = false;
    const done = (presence: HostPresence, reason: string) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve({ presence, reason });
    };
    const timer = setTimeout(() => done('absent', 'timeout'), nativeClientConfig.probeTimeoutMs);
    invoke<unknown>('native_audio_enabled').then(
      (answer) => (answer === true ? done('present', '') : done('refused', 'answered_not_true')),
      () => done('absent', hasBridge() ? 'invoke_rejected' : 'no_bridge'),
    );
  }).then(({ presence, reason }) => {
    if (state !== s) return presence;
    if (presence !== 'present') {
      if (state.pendingProbe === probe) state.pendingProbe = null;
      if (!state.hostFaultLogged) {
        state.hostFaultLogged = true;
        const fault = hostFaults[presence];
        console.error('[velmo-preview] ' + fault.message + ' (' + fault.code + ': ' + reason + ')');
        recordWebEvent(fault.event, 'ERROR', { host_fault: reason });
      }
    }
    setPresence(presence);
    if (presence === 'present') takeAudioIdBlock().catch(() => {});
    return presence;
  });
  s.pendingProbe = probe;
  return probe;
}

// --- engine clock ------------------------------------------------------------------------------

function pageNowMs(): number {
  return performance.now();
}

export async function measureEngineClockOffset(): Promise<void> {
  const state = s;
  const before = pageNowMs();
  let answer: unknown;
  try {
    answer = await invoke<unknown>('native_audio_clock_now');
  } catch {
    return;
  }
  const after = pageNowMs();
  if (typeof answer !== 'number' || !Number.isFinite(answer)) return;
  state.clockOffsetMs = answer / 1000 - (before + after) / 2;
}

/** The engine clock now, in seconds. */
export function engineClockNow(): number {
  return (pageNowMs() + (s.clockOffsetMs ?? 0)) / 1000;
}

// --- surround preference and output changes -----------------------------------------------------

export function sendSurroundPreference(enabled: boolean): void {
  invoke('native_audio_surround_pref', { enabled }).catch(() => {});
}

export function watchOutputChanges(): void {
  if (s.forwarding) return;
  s.forwarding = true;
  listen('audio-output-changed', () => {
    invoke('native_audio_device_changed').catch(() => {});
  });
}

// --- loading -----------------------------------------------------------------------------------

export interface RetryClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const wallClock: RetryClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
};

function codeOf(err: unknown): string | null {
  if (err && typeof err === 'object' && typeof (err as { code?: unknown }).code === 'string') {
    return (err as { code: string }).code;
  }
  return null;
}

export async function withLoadRetry<T>(
  attempt: (index: number, remainingMs: number) => Promise<T>,
  clock: RetryClock,
  policy: LoadRetryPolicy,
  aborted: () => boolean,
): Promise<T> {
  const start = clock.now();
  let last: unknown = undefined;
  const attempts = Math.max(1, policy.maxAttempts);
  for (let i = 0; i < attempts; i++) {
    const remaining = policy.totalBudgetMs - (clock.now() - start);
    if (i > 0 && remaining <= 0) break;
    try {
      return await attempt(i, Math.max(1, remaining));
    } catch (err) {
      last = err;
      const code = codeOf(err);
      if (code === null || !RETRYABLE.has(code) || aborted()) throw err;
    }
    const delay = policy.backoffMs[i];
    if (delay === undefined || i + 1 >= policy.maxAttempts || clock.now() - start + delay >= policy.totalBudgetMs) break;
    await clock.sleep(delay);
    if (aborted()) throw last;
  }
  throw last;
}

export function classifyLoadError(err: unknown): LoadErrorClass {
  switch (codeOf(err)) {
    case 'file_unavailable':
      return 'unavailable';
    case 'file_missing':
      return 'missing';
    case 'load_failed':
      return 'format';
    case 'source_fetch_failed':
      return 'read';
    default:
      return 'other';
  }
}

export function classifyEngineFault(code: unknown): EngineFaultClass {
  if (code === 'fill_failed') return 'decode';
  if (code === 'stream_open_failed' || code === 'stream_start_failed') return 'output';
  return 'other';
}

export interface LoadFailureRecord {
  fileId: number;
  code: string | null;
  message: string;
  atMs: number;
}

export function loadFailureRecord(fileId: number, err: unknown): LoadFailureRecord {
  const message =
    err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string'
      ? (err as { message: string }).message
      : String(err);
  return { fileId, code: codeOf(err), message, atMs: Date.now() };
}

export function unsupportedNotice(kind: 'format' | 'read' | 'decode'): string {
  switch (kind) {
    case 'format':
      return "Velmo can't play this file's audio format";
    case 'read':
      return "Velmo couldn't read this file from its library just now - try playing it again";
    default:
      return "Velmo couldn't decode this file's audio, so playback stopped";
  }
}

interface NativeLoadResult {
  gen: number;
  duration_s: number;
  source_rate: number;
  source_channels: number;
  device_rate: number;
  streamed: boolean;
  source_layout: string;
}

export interface LiveRefs {
  selection: { current: { start: number; end: number } | null };
  loopSelection: { current: boolean };
  loopFile: { current: boolean };
}

export async function openNativePlayer(
  fileId: number,
  callbacks: PlayerCallbacks,
  refs: LiveRefs,
  initial: PlayerSettings,
  onFault: (code: string, detail: string) => void,
  signal: AbortSignal,
  clock: RetryClock = wallClock,
): Promise<NativePlayer> {
  watchOutputChanges();
  // Once the page holds its id block, the load goes out in this call, before anything else the
  // caller sends.
  if (!s.idBase) await takeAudioIdBlock();
  if (signal.aborted) throw { code: 'superseded', message: 'load aborted before it was issued' } as AudioError;
  const requestId = nextLoadRequestId();
  const cancel = () => {
    invoke('native_audio_cancel_load', { requestId }).catch(() => {});
  };
  signal.addEventListener('abort', cancel, { once: true });
  let result: NativeLoadResult;
  try {
    const loading = withLoadRetry(
      (_i, remaining) => invoke<NativeLoadResult>('native_audio_load', { fileId, requestId, maxWaitMs: Math.ceil(remaining) }),
      clock,
      loadRetryPolicy,
      () => signal.aborted,
    );
    // The offset is first needed by the play's events: measured while the load is out.
    void measureEngineClockOffset();
    result = await loading;
  } catch (err) {
    signal.removeEventListener('abort', cancel);
    cancel();
    throw err;
  }
  signal.removeEventListener('abort', cancel);
  if (signal.aborted) {
    cancel();
    throw { code: 'superseded', message: 'load aborted before the engine was built' } as AudioError;
  }
  console.info(
    '[native-audio] gen ' +
      result.gen +
      ': ' +
      (result.streamed ? 'streaming' : 'whole-file') +
      ' load (' +
      result.source_rate +
      ' Hz, ' +
      result.source_channels +
      ' ch, ' +
      Number(result.duration_s).toFixed(2) +
      ' s, layout ' +
      result.source_layout +
      ')',
  );
  return adoptNativePlayer({ gen: result.gen, duration: result.duration_s }, callbacks, refs, initial, onFault, cancel);
}
