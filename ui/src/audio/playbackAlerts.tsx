// When audio cannot be heard, the status bar says why: the output notice (the output device would not
// open), the source stall notice (the file's storage stopped answering) and the playback alerts (no
// engine, engine gone or not responding, audio not reaching the output, a source the engine refused).
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useBridge } from '../bridge';
import { useWebLogger } from '../diagnostics/webLogger';
import {
  captureAndRestart,
  createRecoveryStore,
  joinWords,
  recoverySectionLabel,
  summarizeRecoverySnapshot,
  useRecoverySections,
  type RecoveryVerdict,
} from '../recovery/sessionRecovery';
import { statusPriority, type StatusAlert } from '../status/alerts';
import { useNativeAudio, type HostPresence } from './nativeClient';
import { callReplaySlot } from './replaySlot';

export const playbackAlertConfig = { showAfterRetryMs: 500, stallShowMs: 2000, retryFailedMs: 4000, refreshMs: 500 };

// --- output notice -------------------------------------------------------------------------------

export type OutputKind = 'device_busy' | 'device_gone' | 'format_refused' | 'other';
const OUTPUT_KINDS: OutputKind[] = ['device_busy', 'device_gone', 'format_refused', 'other'];

export interface OutputHolder {
  pid: number;
  name: string;
}

export interface OutputNoticeApi {
  blocked: boolean;
  kind: OutputKind | null;
  error: string | null;
  holders: OutputHolder[];
  retry(): void;
  openSoundSettings(): void;
}

export function useOutputNotice(): OutputNoticeApi {
  const audio = useNativeAudio();
  const bridge = useBridge();
  const [state, setState] = useState<{ kind: OutputKind | null; error: string | null; holders: OutputHolder[] }>({
    kind: null,
    error: null,
    holders: [],
  });
  useEffect(() => {
    if (!bridge.present) return;
    audio.watchOutputChanges();
    let live = true;
    let number = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = bridge.listen('native-audio-stream', (payload) => {
      const p = payload as { state?: unknown; code?: unknown; error?: unknown; retry_in_ms?: unknown } | null;
      if (!p || !live) return;
      if (p.state === 'open') {
        number++;
        if (timer !== null) clearTimeout(timer);
        timer = null;
        setState({ kind: null, error: null, holders: [] });
        return;
      }
      if (p.state !== 'error' || !OUTPUT_KINDS.includes(p.code as OutputKind)) return;
      const kind = p.code as OutputKind;
      const error = typeof p.error === 'string' ? p.error : null;
      const retry = typeof p.retry_in_ms === 'number' && Number.isFinite(p.retry_in_ms) && p.retry_in_ms >= 0 ? p.retry_in_ms : null;
      const delay = retry !== null && kind !== 'device_busy' ? retry + playbackAlertConfig.showAfterRetryMs : 0;
      const mine = ++number;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      const show = () => {
        if (!live || mine !== number) return;
        setState({ kind, error, holders: [] });
        if (kind === 'device_busy') {
          bridge.invoke<unknown>('native_audio_output_holders').then(
            (answer) => {
              if (!live || mine !== number || !Array.isArray(answer)) return;
              const holders = answer.filter((h): h is OutputHolder => !!h && typeof h === 'object' && typeof (h as OutputHolder).name === 'string');
              setState((s) => ({ ...s, holders }));
            },
            () => {},
          );
        }
      };
      if (delay === 0) show();
      else timer = setTimeout(show, delay);
    });
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
      off();
    };
  }, [audio, bridge]);
  const retry = useCallback(() => {
    bridge.invoke('native_audio_device_changed').catch(() => {});
  }, [bridge]);
  const openSoundSettings = useCallback(() => {
    bridge.invoke('open_sound_settings').catch(() => {});
  }, [bridge]);
  return useMemo(() => ({ blocked: state.kind !== null, ...state, retry, openSoundSettings }), [state, retry, openSoundSettings]);
}

const HOLDER_NAMES: Record<string, string> = {
  'ms-teams': 'Microsoft Teams',
  teams: 'Microsoft Teams',
  discord: 'Discord',
  zoom: 'Zoom',
  chrome: 'Google Chrome',
  msedge: 'Microsoft Edge',
  firefox: 'Firefox',
  spotify: 'Spotify',
};

export function holderDisplayName(name: string): string {
  return HOLDER_NAMES[name.toLowerCase()] ?? name;
}

export function outputNoticeTexts(kind: OutputKind, who: string | null) {
  switch (kind) {
    case 'device_busy':
      return {
        summary: who ? 'Audio output is in use by ' + who : 'Audio output is in use by another application',
        explain: who ? who + ' is playing on your audio output.' : 'Another application is using your audio output.',
        advice:
          'Velmo reconnects automatically when the device is released - or close ' +
          (who ?? 'the other application') +
          ', pick a different output in your system sound settings, or retry now.',
        retry: true,
      };
    case 'device_gone':
      return {
        summary: 'No audio output device',
        explain: 'Velmo found no audio output device - the sound server is not running, none is configured, or the one it was using was disconnected.',
        advice: 'Connect an output device or pick one in your system sound settings; Velmo reconnects on its own when one appears. You can also retry now.',
        retry: true,
      };
    case 'format_refused':
      return {
        summary: "Audio device refused Velmo's output format",
        explain: 'Your audio device refused the output format Velmo asked for, so Velmo cannot open it.',
        advice:
          "Pick a different output, or change this device's format in your system sound settings. Retrying the same device will not help - Velmo reconnects by itself once the device or its format changes.",
        retry: false,
      };
    default:
      return {
        summary: 'Velmo could not open the audio output',
        explain: 'Velmo could not open your audio output device.',
        advice: 'Retry, or pick a different output in your system sound settings. Velmo also reconnects by itself when the audio device changes.',
        retry: true,
      };
  }
}

const dot = <span className="mr-1.5 mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full bg-velmo-orange" aria-hidden="true" />;
const actionButton = 'rounded border border-velmo-border px-2 py-0.5 text-xs hover:bg-velmo-bg';

export function outputNoticeEntry(n: OutputNoticeApi): StatusAlert | null {
  if (!n.blocked || !n.kind) return null;
  const who = n.holders.length ? n.holders.map((h) => holderDisplayName(h.name)).join(', ') : null;
  const t = outputNoticeTexts(n.kind, who);
  return {
    id: 'output-device-blocked',
    summary: t.summary,
    priority: statusPriority.outputBusy,
    detail: (
      <div className="flex items-start">
        {dot}
        <div className="min-w-0 flex-1">
          <span className="text-velmo-text">{t.explain}</span> Velmo cannot play any audio until the output opens. {t.advice}
          {n.kind === 'other' && n.error && <span className="text-velmo-muted"> ({n.error})</span>}
          <div className="mt-2 flex gap-2">
            {t.retry && (
              <button type="button" className={actionButton} title="Try to reconnect to the audio output now" onClick={n.retry}>
                Retry
              </button>
            )}
            <button type="button" className={actionButton} title="Open the system sound settings to pick a different output" onClick={n.openSoundSettings}>
              Sound settings
            </button>
          </div>
        </div>
      </div>
    ),
  };
}

// --- source stall --------------------------------------------------------------------------------

export interface SourceStallApi {
  stalled: boolean;
  since: number | null;
  error: string | null;
  retry(): void;
}

export function useSourceStall(): SourceStallApi {
  const bridge = useBridge();
  const [state, setState] = useState<{ stalled: boolean; since: number | null; error: string | null }>({ stalled: false, since: null, error: null });
  useEffect(() => {
    if (!bridge.present) return;
    let live = true;
    let lastGen = -1;
    let pending: { gen: number; timer: ReturnType<typeof setTimeout> } | null = null;
    const cancel = () => {
      if (pending) clearTimeout(pending.timer);
      pending = null;
    };
    const off = bridge.listen('native-audio-event', (payload) => {
      const e = payload as { kind?: unknown; gen?: unknown; stalled?: unknown; elapsed_ms?: unknown; error?: unknown } | null;
      if (!live || !e || e.kind !== 'stall' || typeof e.gen !== 'number') return;
      if (e.gen < lastGen) return;
      lastGen = e.gen;
      cancel();
      if (e.stalled !== true) {
        setState({ stalled: false, since: null, error: null });
        return;
      }
      const elapsed = typeof e.elapsed_ms === 'number' && Number.isFinite(e.elapsed_ms) ? e.elapsed_ms : 0;
      const next = { stalled: true, since: Date.now() - elapsed, error: typeof e.error === 'string' ? e.error : null };
      const wait = Math.max(0, playbackAlertConfig.stallShowMs - elapsed);
      if (wait === 0) {
        setState(next);
        return;
      }
      const gen = e.gen;
      const mine = {
        gen,
        timer: setTimeout(() => {
          if (live && pending === mine) {
            pending = null;
            setState(next);
          }
        }, wait),
      };
      pending = mine;
    });
    return () => {
      live = false;
      cancel();
      off();
    };
  }, [bridge]);
  const retry = useCallback(() => {
    bridge.invoke('native_audio_fill_poke').catch(() => {});
  }, [bridge]);
  return useMemo(() => ({ ...state, retry }), [state, retry]);
}

function StallDetail({ stall }: { stall: SourceStallApi }) {
  const [, tick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, []);
  const seconds = stall.since === null ? 0 : Math.floor((Date.now() - stall.since) / 1000);
  return (
    <div className="flex items-start">
      {dot}
      <div className="min-w-0 flex-1">
        <span className="text-velmo-text">
          This file's source is not responding{seconds > 0 ? ` (${seconds}s)` : ''}.
        </span>{' '}
        The audio is on a drive or share that has stopped answering. Velmo is holding your place and retrying automatically - playback
        resumes the moment it comes back. Check the drive or network connection, or retry now.
        {stall.error && (
          <div className="truncate text-velmo-muted" title={stall.error}>
            {stall.error}
          </div>
        )}
        <div className="mt-2">
          <button type="button" className={actionButton} title="Try the source again now instead of waiting for the next retry" onClick={stall.retry}>
            Retry now
          </button>
        </div>
      </div>
    </div>
  );
}

export function stallEntry(stall: SourceStallApi): StatusAlert | null {
  if (!stall.stalled) return null;
  return { id: 'source-stalled', summary: 'Source not responding - retrying', priority: statusPriority.sourceStalled, detail: <StallDetail stall={stall} /> };
}

// --- playback alerts ------------------------------------------------------------------------------

export type PlaybackAlertKind = 'engine_missing' | 'engine_gone' | 'engine_unresponsive' | 'delivery' | 'source_refused';
export const PLAYBACK_ALERT_ORDER: PlaybackAlertKind[] = ['engine_missing', 'engine_gone', 'engine_unresponsive', 'delivery', 'source_refused'];

interface AlertRow {
  priority: number;
  summary: string;
  explain: string;
  advice: string;
  label: string;
  action: 'restart_velmo' | 'reopen_output' | 'replay_source';
  failedAdvice: string;
}

const ALERTS: Record<PlaybackAlertKind, AlertRow> = {
  engine_missing: {
    priority: statusPriority.audioEngineMissing,
    summary: 'Velmo has no audio engine',
    explain: "Velmo's audio engine did not answer when this window asked for it, so nothing will play.",
    advice: 'Velmo asks again each time you play a file. If this message stays, restart Velmo.',
    label: 'Restart Velmo',
    action: 'restart_velmo',
    failedAdvice: 'Velmo did not restart. Quit Velmo and open it again; if it still has no audio engine, reinstall Velmo.',
  },
  engine_gone: {
    priority: statusPriority.audioEngineGone,
    summary: "Velmo's audio engine has stopped",
    explain: "Velmo's audio engine has stopped and cannot be restarted while the app is running, so nothing will play.",
    advice: 'Restart Velmo to play audio again.',
    label: 'Restart Velmo',
    action: 'restart_velmo',
    failedAdvice: 'Velmo did not restart. Quit Velmo and open it again to play audio.',
  },
  engine_unresponsive: {
    priority: statusPriority.audioEngineUnresponsive,
    summary: "Velmo's audio engine is not responding",
    explain: 'Velmo asked your audio device to start and it has not answered, so nothing will play until it does.',
    advice: 'Playback resumes by itself if the device recovers. If this message stays, restart Velmo.',
    label: 'Restart Velmo',
    action: 'restart_velmo',
    failedAdvice: 'Velmo did not restart. Quit Velmo and open it again to play audio.',
  },
  delivery: {
    priority: statusPriority.deliveryDiverged,
    summary: 'Playing, but no sound is reaching your output',
    explain: 'The transport is running but no audio is reaching your output device.',
    advice: 'Reconnect the output to recover.',
    label: 'Reconnect output',
    action: 'reopen_output',
    failedAdvice: 'Reconnecting the output did not help. Pick a different output in your system sound settings, or restart Velmo.',
  },
  source_refused: {
    priority: statusPriority.sourceRefused,
    summary: 'This file could not be played',
    explain: 'Velmo loaded this file but its audio never reached the playback engine, so it will not be heard.',
    advice: 'Play it again to reload it.',
    label: 'Play again',
    action: 'replay_source',
    failedAdvice: 'Loading it again did not help. Try another file, or restart Velmo if no file plays.',
  },
};

export interface RetryRecord {
  attempts: number;
  pendingSince: number | null;
}

const freshRetry = (): RetryRecord => ({ attempts: 0, pendingSince: null });

export function describePlaybackAlert(kind: PlaybackAlertKind, retry: RetryRecord, now: number, verdict: RecoveryVerdict | undefined) {
  const row = ALERTS[kind];
  const failed = retry.pendingSince !== null && now - retry.pendingSince >= playbackAlertConfig.retryFailedMs;
  if (verdict && row.action === 'restart_velmo') {
    const lost = verdict.lost;
    const none = !lost || lost.length === 0;
    return {
      summary: row.summary + ' - ' + (none ? 'session not saved' : 'session only partly saved'),
      explain: row.explain,
      advice: none
        ? 'Velmo could not save your session, so restarting will lose your search and your selection. Restart anyway to play audio again.'
        : 'Velmo could not save all of your session, so restarting will lose ' + joinWords(lost.map(recoverySectionLabel)) + '. Restart anyway to play audio again.',
      label: 'Restart anyway',
      attempts: retry.attempts,
    };
  }
  if (failed) return { summary: row.summary + ' - retry did not help', explain: row.explain, advice: row.failedAdvice, label: row.label, attempts: retry.attempts };
  return { summary: row.summary, explain: row.explain, advice: row.advice, label: row.label, attempts: retry.attempts };
}

export interface PlaybackAlertsApi {
  now: number;
  engineMissing: boolean;
  engineGone: boolean;
  engineUnresponsive: { call: number; stage: unknown; elapsed_ms: number } | null;
  sourceRefused: { gen: number; epoch: number; reason: string } | null;
  deliveryDiverged: { divergence: unknown; device_gen: number; source_gen: number; elapsed_ms: number } | null;
  retries: Record<PlaybackAlertKind, RetryRecord>;
  sessionSave: { kind: PlaybackAlertKind; verdict: { lost: string[] | null } } | null;
  act(kind: PlaybackAlertKind): Promise<void>;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function usePlaybackAlerts(): PlaybackAlertsApi {
  const audio = useNativeAudio();
  const bridge = useBridge();
  const logger = useWebLogger();
  const recovery = useRecoverySections();
  const [recoveryStore] = useState(() => createRecoveryStore(bridge));
  const [presence, setPresence] = useState<HostPresence | undefined>(undefined);
  const [engineGone, setEngineGone] = useState(false);
  const [unresponsive, setUnresponsive] = useState<PlaybackAlertsApi['engineUnresponsive']>(null);
  const [refusal, setRefusal] = useState<PlaybackAlertsApi['sourceRefused']>(null);
  const [divergence, setDivergence] = useState<PlaybackAlertsApi['deliveryDiverged']>(null);
  const [retries, setRetries] = useState<Record<PlaybackAlertKind, RetryRecord>>(() => ({
    engine_missing: freshRetry(),
    engine_gone: freshRetry(),
    engine_unresponsive: freshRetry(),
    delivery: freshRetry(),
    source_refused: freshRetry(),
  }));
  const [sessionSave, setSessionSave] = useState<PlaybackAlertsApi['sessionSave']>(null);
  const [now, setNow] = useState(() => Date.now());
  const sessionRef = useRef(sessionSave);
  sessionRef.current = sessionSave;

  const resetRetry = useCallback((kind: PlaybackAlertKind) => setRetries((r) => ({ ...r, [kind]: freshRetry() })), []);
  const countAttempt = useCallback((kind: PlaybackAlertKind) => {
    const t = Date.now();
    setRetries((r) => ({ ...r, [kind]: { attempts: r[kind].attempts + 1, pendingSince: t } }));
    setNow(t);
  }, []);
  const clearSession = useCallback((kind: PlaybackAlertKind) => setSessionSave((s) => (s && s.kind === kind ? null : s)), []);

  useEffect(() => {
    const off = audio.subscribeHostPresence((p) => {
      setPresence(p);
      if (p === 'present') clearSession('engine_missing');
    });
    void audio.probeNativeHost();
    return off;
  }, [audio, clearSession]);

  useEffect(() => {
    if (!bridge.present) return;
    let live = true;
    const seen = { unresponsive: false, refusal: false, delivery: false };
    let lastRefusalGen = -1;
    const offEvents = bridge.listen('native-audio-event', (payload) => {
      if (!live || !isRecord(payload)) return;
      const e = payload;
      if (e.kind === 'engine_unresponsive') {
        seen.unresponsive = true;
        if (e.unresponsive === true) setUnresponsive({ call: Number(e.call), stage: e.stage, elapsed_ms: Number(e.elapsed_ms) });
        else {
          setUnresponsive(null);
          resetRetry('engine_unresponsive');
          clearSession('engine_unresponsive');
        }
      } else if (e.kind === 'table_refused') {
        if (typeof e.gen !== 'number' || e.gen < lastRefusalGen) return;
        lastRefusalGen = e.gen;
        seen.refusal = true;
        if (e.refused === true) setRefusal({ gen: e.gen, epoch: Number(e.epoch), reason: String(e.reason ?? '') });
        else {
          setRefusal(null);
          resetRetry('source_refused');
        }
      } else if (e.kind === 'delivery') {
        seen.delivery = true;
        if (e.diverged === true)
          setDivergence({ divergence: e.divergence, device_gen: Number(e.device_gen), source_gen: Number(e.source_gen), elapsed_ms: Number(e.elapsed_ms) });
        else {
          setDivergence(null);
          resetRetry('delivery');
        }
      }
    });
    const offGone = bridge.listen('native-audio-engine-gone', () => {
      if (live) setEngineGone(true);
    });
    Promise.all([offEvents, offGone]).then(() => {
      if (!live) return;
      bridge.invoke<unknown>('native_audio_engine_gone').then((v) => live && v === true && setEngineGone(true), () => {});
      bridge.invoke<unknown>('native_audio_engine_unresponsive_state').then(
        (v) => {
          if (live && !seen.unresponsive && isRecord(v)) setUnresponsive({ call: Number(v.call), stage: v.stage, elapsed_ms: Number(v.elapsed_ms) });
        },
        () => {},
      );
      bridge.invoke<unknown>('native_audio_table_refusal_state').then(
        (v) => {
          if (!live || seen.refusal || !isRecord(v) || typeof v.gen !== 'number' || v.gen < lastRefusalGen) return;
          lastRefusalGen = v.gen;
          setRefusal({ gen: v.gen, epoch: Number(v.epoch), reason: String(v.reason ?? '') });
        },
        () => {},
      );
      bridge.invoke<unknown>('native_audio_delivery_state').then(
        (v) => {
          if (live && !seen.delivery && isRecord(v))
            setDivergence({ divergence: v.divergence, device_gen: Number(v.device_gen), source_gen: Number(v.source_gen), elapsed_ms: Number(v.elapsed_ms) });
        },
        () => {},
      );
    });
    return () => {
      live = false;
      offEvents();
      offGone();
    };
  }, [resetRetry, clearSession, bridge]);

  // Refresh `now` while a counted attempt may still turn into "retry did not help".
  const latestPending = Math.max(-Infinity, ...Object.values(retries).map((r) => r.pendingSince ?? -Infinity));
  useEffect(() => {
    if (!Number.isFinite(latestPending)) return;
    const until = latestPending + playbackAlertConfig.retryFailedMs;
    if (Date.now() >= until) return;
    const t = setInterval(() => {
      const n = Date.now();
      setNow(n);
      if (n >= until) clearInterval(t);
    }, playbackAlertConfig.refreshMs);
    return () => clearInterval(t);
  }, [latestPending]);

  const act = useCallback(
    async (kind: PlaybackAlertKind) => {
      const row = ALERTS[kind];
      if (row.action === 'restart_velmo') {
        const told = sessionRef.current?.kind === kind;
        let captured: { snap: Parameters<typeof summarizeRecoverySnapshot>[0] | null; onDisk: boolean } | null = null;
        const outcome = await captureAndRestart({
          sections: recovery,
          reason: 'restart-velmo.' + kind,
          told,
          store: recoveryStore,
          relaunch: () =>
            bridge.invoke('relaunch_app').finally(() => {
              logger.record('app.recovery_capture', 'INFO', {
                ...(captured?.snap ? summarizeRecoverySnapshot(captured.snap) : {}),
                snapshot_via: captured?.onDisk ? 'file-only' : 'none',
              });
            }),
        });
        captured = outcome;
        if (outcome.restarted) countAttempt(kind);
        else setSessionSave({ kind, verdict: outcome.verdict ?? { lost: null } });
        return;
      }
      if (row.action === 'reopen_output') {
        try {
          if ((await bridge.invoke<unknown>('native_audio_force_reopen')) === true) countAttempt(kind);
        } catch {
          /* counts nothing */
        }
        return;
      }
      if (callReplaySlot()) countAttempt(kind);
    },
    [countAttempt, recovery, recoveryStore, logger, bridge],
  );

  // The same object until a value changes: the status bar's alerts are built from it.
  const engineMissing = presence !== undefined && presence !== 'present';
  return useMemo(
    () => ({
      now,
      engineMissing,
      engineGone,
      engineUnresponsive: unresponsive,
      sourceRefused: refusal,
      deliveryDiverged: divergence,
      retries,
      sessionSave,
      act,
    }),
    [now, engineMissing, engineGone, unresponsive, refusal, divergence, retries, sessionSave, act],
  );
}

export function playbackAlertEntries(alerts: PlaybackAlertsApi): StatusAlert[] {
  const active: Record<PlaybackAlertKind, boolean> = {
    engine_missing: alerts.engineMissing,
    engine_gone: alerts.engineGone,
    engine_unresponsive: alerts.engineUnresponsive !== null,
    delivery: alerts.deliveryDiverged !== null,
    source_refused: alerts.sourceRefused !== null,
  };
  const out: StatusAlert[] = [];
  for (const kind of PLAYBACK_ALERT_ORDER) {
    if (!active[kind]) continue;
    const verdict = alerts.sessionSave && alerts.sessionSave.kind === kind ? alerts.sessionSave.verdict : undefined;
    const d = describePlaybackAlert(kind, alerts.retries[kind], alerts.now, verdict);
    const detail: ReactNode = (
      <div className="flex items-start">
        {dot}
        <div className="min-w-0 flex-1">
          <span className="text-velmo-text">{d.explain}</span> {d.advice}
          {d.attempts > 0 && (
            <span className="text-velmo-muted">
              {' '}
              ({d.attempts} attempt{d.attempts === 1 ? '' : 's'})
            </span>
          )}
          <div className="mt-2">
            <button type="button" className={actionButton} onClick={() => void alerts.act(kind)}>
              {d.label}
            </button>
          </div>
        </div>
      </div>
    );
    out.push({ id: 'playback-alert-' + kind, summary: d.summary, priority: ALERTS[kind].priority, detail });
  }
  return out;
}

/** Every audio entry of the status bar: the output notice, the stall notice and the playback alerts. */
export function usePlaybackStatusAlerts(): StatusAlert[] {
  const notice = useOutputNotice();
  const stall = useSourceStall();
  const alerts = usePlaybackAlerts();
  return useMemo(() => {
    const list: StatusAlert[] = [];
    const n = outputNoticeEntry(notice);
    if (n) list.push(n);
    const s = stallEntry(stall);
    if (s) list.push(s);
    list.push(...playbackAlertEntries(alerts));
    return list;
  }, [notice, stall, alerts]);
}
