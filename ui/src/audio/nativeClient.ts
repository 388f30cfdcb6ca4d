// The page's side of the native audio engine: the link that keeps the page and the engine in step,
// the host probe, the forwarding of default-output changes, and loading a file with a bounded retry
// before handing it to a native player. The page root creates one client and hands it down through
// `NativeAudioContext`.
import { createContext, useContext } from 'react';
import type { Bridge } from '../bridge';
import type { WebLogger } from '../diagnostics/webLogger';
import { EngineLink, type AudioError, type LiveRefs } from './engineLink';
import { adoptNativePlayer, type NativePlayer, type PlayerCallbacks, type PlayerSettings } from './nativePlayer';

export type HostPresence = 'present' | 'absent' | 'refused';
export type LoadErrorClass = 'unavailable' | 'missing' | 'format' | 'read' | 'other';
export type EngineFaultClass = 'decode' | 'output' | 'other';

export interface LoadRetryPolicy {
  maxAttempts: number;
  totalBudgetMs: number;
  backoffMs: number[];
}

export const loadRetryPolicy: LoadRetryPolicy = { maxAttempts: 4, totalBudgetMs: 1500, backoffMs: [50, 150, 400] };

export const nativeClientConfig = { probeTimeoutMs: 2000 };

const RETRYABLE = new Set(['stream_not_open', 'output_device_gone', 'output_open_failed']);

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

/** One page's native audio client: its engine link, the host's presence and the output forwarding. */
export class NativeAudioClient {
  readonly link: EngineLink;
  private presence: HostPresence | undefined = undefined;
  private readonly presenceListeners = new Set<(p: HostPresence) => void>();
  private pendingProbe: Promise<HostPresence> | null = null;
  private hostFaultLogged = false;
  private forwarding = false;

  constructor(
    readonly bridge: Bridge,
    private readonly logger: WebLogger,
  ) {
    this.link = new EngineLink(bridge);
  }

  currentHostPresence(): HostPresence | undefined {
    return this.presence;
  }

  subscribeHostPresence(listener: (p: HostPresence) => void): () => void {
    this.presenceListeners.add(listener);
    if (this.presence !== undefined) listener(this.presence);
    return () => {
      this.presenceListeners.delete(listener);
    };
  }

  private setPresence(p: HostPresence): void {
    const changed = this.presence !== p;
    this.presence = p;
    if (changed) for (const l of [...this.presenceListeners]) l(p);
  }

  probeNativeHost(): Promise<HostPresence> {
    if (this.pendingProbe) return this.pendingProbe;
    const probe = new Promise<{ presence: HostPresence; reason: string }>((resolve) => {
      let settled = false;
      const done = (presence: HostPresence, reason: string) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve({ presence, reason });
      };
      const timer = setTimeout(() => done('absent', 'timeout'), nativeClientConfig.probeTimeoutMs);
      this.bridge.invoke<unknown>('native_audio_enabled').then(
        (answer) => (answer === true ? done('present', '') : done('refused', 'answered_not_true')),
        () => done('absent', this.bridge.present ? 'invoke_rejected' : 'no_bridge'),
      );
    }).then(({ presence, reason }) => {
      if (presence !== 'present') {
        if (this.pendingProbe === probe) this.pendingProbe = null;
        if (!this.hostFaultLogged) {
          this.hostFaultLogged = true;
          const fault = hostFaults[presence];
          console.error('[velmo-preview] ' + fault.message + ' (' + fault.code + ': ' + reason + ')');
          this.logger.record(fault.event, 'ERROR', { host_fault: reason });
        }
      }
      this.setPresence(presence);
      if (presence === 'present') this.link.takeAudioIdBlock().catch(() => {});
      return presence;
    });
    this.pendingProbe = probe;
    return probe;
  }

  /** Forwards the host's default-output changes to the engine (once per client). */
  watchOutputChanges(): void {
    if (this.forwarding) return;
    this.forwarding = true;
    this.bridge.listen('audio-output-changed', () => {
      this.bridge.invoke('native_audio_device_changed').catch(() => {});
    });
  }

  async openNativePlayer(
    fileId: number,
    callbacks: PlayerCallbacks,
    refs: LiveRefs,
    initial: PlayerSettings,
    onFault: (code: string, detail: string) => void,
    signal: AbortSignal,
    clock: RetryClock = wallClock,
  ): Promise<NativePlayer> {
    this.watchOutputChanges();
    // Once the page holds its id block, the load goes out in this call, before anything else the
    // caller sends.
    if (!this.link.holdsIdBlock()) await this.link.takeAudioIdBlock();
    if (signal.aborted) throw { code: 'superseded', message: 'load aborted before it was issued' } as AudioError;
    const requestId = this.link.nextLoadRequestId();
    const cancel = () => {
      this.bridge.invoke('native_audio_cancel_load', { requestId }).catch(() => {});
    };
    signal.addEventListener('abort', cancel, { once: true });
    let result: NativeLoadResult;
    try {
      const loading = withLoadRetry(
        (_i, remaining) => this.bridge.invoke<NativeLoadResult>('native_audio_load', { fileId, requestId, maxWaitMs: Math.ceil(remaining) }),
        clock,
        loadRetryPolicy,
        () => signal.aborted,
      );
      // The offset is first needed by the play's events: measured while the first load is out; a
      // later load measures it again once its first commands are out (the one before holds meanwhile).
      if (!this.link.hasClockOffset()) void this.link.measureClockOffset();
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
    // Told once the caller's first commands are out.
    setTimeout(() =>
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
      ),
    );
    return adoptNativePlayer({ gen: result.gen, duration: result.duration_s }, callbacks, refs, initial, onFault, cancel, this.link);
  }
}

/** The page's native audio client, provided by the root. */
export const NativeAudioContext = createContext<NativeAudioClient | null>(null);

export function useNativeAudio(): NativeAudioClient {
  const client = useContext(NativeAudioContext);
  if (!client) throw new Error('useNativeAudio() outside a NativeAudioContext provider');
  return client;
}

// --- surround preference -------------------------------------------------------------------------

export function sendSurroundPreference(bridge: Bridge, enabled: boolean): void {
  bridge.invoke('native_audio_surround_pref', { enabled }).catch(() => {});
}

