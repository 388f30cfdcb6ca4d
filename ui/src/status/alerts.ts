// Status alerts, their priorities, the model-restore state and the texts the status bar shows.
import type { ReactNode } from 'react';

export interface StatusAlert {
  id: string;
  summary: string;
  priority: number;
  detail: ReactNode | null;
}

export const statusPriority = {
  audioEngineMissing: 6,
  audioEngineGone: 6,
  audioEngineUnresponsive: 7,
  deliveryDiverged: 8,
  outputBusy: 9,
  sourceRefused: 10,
  sourceStalled: 11,
  indexDrift: 12,
  verificationPaused: 20,
  modelsFault: 30,
  modelsHealProgress: 40,
  clapWarmup: 50,
  sigCoverage: 60,
} as const;

export type HealPhase =
  | 'idle'
  | 'checking'
  | 'waiting'
  | 'downloading'
  | 'verifying'
  | 'installing'
  | 'done'
  | 'degraded'
  | 'failed';

export interface HealState {
  phase: HealPhase;
  modelsVersion: string;
  downloadedBytes?: number;
  totalBytes?: number;
  error?: string;
  canRetry: boolean;
}

export const initialHealState: HealState = { phase: 'idle', modelsVersion: '', canRetry: false };

export const healRunningPhases: HealPhase[] = ['checking', 'waiting', 'downloading', 'verifying', 'installing'];

export function healProgressSummary(phase: HealPhase): string {
  switch (phase) {
    case 'waiting':
      return 'Waiting for another Velmo window to finish restoring the models';
    case 'downloading':
      return 'Restoring sound-matching models';
    case 'verifying':
      return 'Verifying downloaded models';
    case 'installing':
      return 'Installing models';
    default:
      return 'Checking sound-matching models';
  }
}

export function healFaultSummary(phase: HealPhase): string | null {
  if (phase === 'degraded') return 'Sound-matching models are outdated';
  if (phase === 'failed') return 'Sound-matching models unavailable';
  return null;
}

export const modelWarmupText =
  'Loading AI model. Sonic and hybrid search will be ready when initial load is finished. Keyword search works now.';

/** Decimal sizes: GB with one decimal from 10^9, whole MB from 10^6, else whole KB (at least 1). */
export function formatBytesShort(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

/** Adds the status bar's own entry (heal progress or model warm-up) and sorts stably by priority. */
export function assembleAlerts(
  alerts: StatusAlert[],
  heal: HealState,
  sidecarReady: boolean,
  modelReady: boolean,
): StatusAlert[] {
  const list = [...alerts];
  if (healRunningPhases.includes(heal.phase)) {
    list.push({
      id: 'models-heal-progress',
      summary: healProgressSummary(heal.phase),
      priority: statusPriority.modelsHealProgress,
      detail: null,
    });
  } else if (sidecarReady && !modelReady) {
    list.push({ id: 'clap-warmup', summary: modelWarmupText, priority: statusPriority.clapWarmup, detail: null });
  }
  // Array.prototype.sort is stable: equal priorities keep the order they were added in.
  return list.sort((a, b) => a.priority - b.priority);
}

export function isHealState(v: unknown): v is HealState {
  return !!v && typeof v === 'object' && typeof (v as HealState).phase === 'string';
}
