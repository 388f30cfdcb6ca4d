// Session recovery: before a relaunch the page captures named sections of its state into a snapshot
// that the back end stores as text; the next page restores it once the sidecar is ready.

import { createContext, useContext } from 'react';
import type { Bridge } from '../bridge';
import { removeStored } from '../util/storage';

export interface RecoverySnapshot {
  ts: number;
  reason: string;
  sections: Record<string, unknown>;
  failedSections?: Record<string, string>;
}

export type RecoveryClass =
  | { state: 'absent' }
  | { state: 'pending'; snapshot: RecoverySnapshot }
  | { state: 'unusable'; reason: 'stale' | 'corrupt' };

export interface RecoveryConfig {
  maxAgeMs: number;
  persistDeadlineMs: number;
}

export const recoveryConfig: RecoveryConfig = { maxAgeMs: 1_800_000, persistDeadlineMs: 400 };

export function classifyRecoveryText(text: string | null | undefined, now = Date.now()): RecoveryClass {
  if (text === null || text === undefined) return { state: 'absent' };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { state: 'unusable', reason: 'corrupt' };
  }
  if (
    !parsed ||
    typeof parsed !== 'object' ||
    Array.isArray(parsed) ||
    typeof (parsed as RecoverySnapshot).ts !== 'number' ||
    !Number.isFinite((parsed as RecoverySnapshot).ts) ||
    typeof (parsed as RecoverySnapshot).sections !== 'object' ||
    (parsed as RecoverySnapshot).sections === null
  ) {
    return { state: 'unusable', reason: 'corrupt' };
  }
  const snap = parsed as RecoverySnapshot;
  if (now - snap.ts > recoveryConfig.maxAgeMs) return { state: 'unusable', reason: 'stale' };
  return { state: 'pending', snapshot: snap };
}

export function isRecoveryPending(text: string | null | undefined): boolean {
  return classifyRecoveryText(text).state === 'pending';
}

// --- sections -----------------------------------------------------------------------------------

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

export interface Capture {
  snapshot: RecoverySnapshot;
  payload: string | null;
  failed: Record<string, string>;
}

type Provider = () => unknown;

/**
 * The sections a page writes into its recovery snapshot, each from the part that owns it, and the
 * generations its snapshots are stored under. The page root creates one and provides it through
 * `RecoveryContext`.
 */
export class RecoverySections {
  private readonly providers = new Map<string, Provider>();
  private lastGeneration = 0;

  register(name: string, provider: Provider): () => void {
    this.providers.set(name, provider);
    return () => {
      if (this.providers.get(name) === provider) this.providers.delete(name);
    };
  }

  /** The current time in ms, or one more than the previous generation when the clock has not moved. */
  nextGeneration(now = Date.now()): number {
    this.lastGeneration = now > this.lastGeneration ? now : this.lastGeneration + 1;
    return this.lastGeneration;
  }

  capture(reason: string, now = Date.now()): Capture {
    const sections: Record<string, unknown> = {};
    const failed: Record<string, string> = {};
    for (const [name, provider] of this.providers) {
      let value: unknown;
      try {
        value = provider();
      } catch {
        try {
          value = provider();
        } catch (err) {
          failed[name] = errorMessage(err);
          continue;
        }
      }
      try {
        const text = JSON.stringify(value);
        // JSON.stringify answers undefined for values it cannot write at all (a function, undefined).
        if (text === undefined) throw new Error('not serialisable');
        sections[name] = JSON.parse(text);
      } catch (err) {
        failed[name] = `unserializable: ${errorMessage(err)}`;
      }
    }
    const snapshot: RecoverySnapshot = { ts: now, reason, sections };
    if (Object.keys(failed).length) snapshot.failedSections = failed;
    let payload: string | null;
    try {
      payload = JSON.stringify(snapshot);
    } catch {
      payload = null;
    }
    return { snapshot, payload, failed };
  }
}

/** The page's recovery sections, provided by the root. */
export const RecoveryContext = createContext<RecoverySections | null>(null);

export function useRecoverySections(): RecoverySections {
  const sections = useContext(RecoveryContext);
  if (!sections) throw new Error('useRecoverySections() outside a RecoveryContext provider');
  return sections;
}

// --- the back end's store -----------------------------------------------------------------------

export interface RecoveryStore {
  persist(payload: string, gen: number): Promise<boolean>;
  peek(): Promise<string | null>;
  clear(gen: number): Promise<unknown>;
}

/** The snapshot file the back end keeps, reached through `bridge`. */
export function createRecoveryStore(bridge: Bridge): RecoveryStore {
  return {
    async persist(payload, gen) {
      return (await bridge.invoke<boolean>('persist_recovery_snapshot', { payload, gen })) === true;
    },
    async peek() {
      const text = await bridge.invoke<string | null>('peek_recovery_file_snapshot');
      return typeof text === 'string' ? text : null;
    },
    clear(gen) {
      return bridge.invoke('discard_recovery_file_snapshot', { gen });
    },
  };
}

export async function discardRecovery(store: RecoveryStore, gen = 0): Promise<void> {
  try {
    await store.clear(gen);
  } catch {
    /* ignored */
  }
}

export function clearRestartSettings(): void {
  removeStored('velmo-rate');
  removeStored('velmo-pitch-shift');
  removeStored('velmo-density');
}

/** Persists within the deadline; a success that arrives after the deadline is withdrawn at once. */
async function persistWithDeadline(store: RecoveryStore, payload: string, gen: number, deadlineMs: number) {
  let decided = false;
  return new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => {
      if (decided) return;
      decided = true;
      resolve(false);
    }, deadlineMs);
    store.persist(payload, gen).then(
      (ok) => {
        if (decided) {
          if (ok) void discardRecovery(store, gen);
          return;
        }
        decided = true;
        clearTimeout(timer);
        resolve(ok === true);
      },
      () => {
        if (decided) return;
        decided = true;
        clearTimeout(timer);
        resolve(false);
      },
    );
  });
}

export type RecoveryVerdict = null | { lost: string[] | null };

export interface RestartOutcome {
  restarted: boolean;
  verdict: RecoveryVerdict;
  onDisk: boolean;
  snap: RecoverySnapshot | null;
}

export async function captureAndRestart(opts: {
  sections: RecoverySections;
  reason: string;
  told: boolean;
  store: RecoveryStore;
  relaunch: () => Promise<unknown>;
  deadlineMs?: number;
}): Promise<RestartOutcome> {
  const store = opts.store;
  const deadlineMs = opts.deadlineMs ?? recoveryConfig.persistDeadlineMs;
  let gen = 0;
  let verdict: RecoveryVerdict = { lost: null };
  let onDisk = false;
  let snap: RecoverySnapshot | null = null;
  try {
    gen = opts.sections.nextGeneration();
    const cap = opts.sections.capture(opts.reason);
    snap = cap.snapshot;
    if (cap.payload !== null) {
      onDisk = await persistWithDeadline(store, cap.payload, gen, deadlineMs);
      if (onDisk) {
        const failedNames = Object.keys(cap.failed).sort();
        verdict = failedNames.length ? { lost: failedNames } : null;
      }
    }
  } catch {
    onDisk = false;
    verdict = { lost: null };
  }
  if (!onDisk) await discardRecovery(store, gen);
  if (opts.told || verdict === null) {
    queueMicrotask(() => {
      opts.relaunch().catch(() => discardRecovery(store, gen));
    });
    return { restarted: true, verdict, onDisk, snap };
  }
  if (onDisk) await discardRecovery(store, gen);
  return { restarted: false, verdict, onDisk: false, snap };
}

// --- texts and the diagnostics summary ----------------------------------------------------------

const SECTION_LABELS: Record<string, string> = {
  search: 'your search',
  app: 'your selection',
  preview: 'your region and playback settings',
};

export function recoverySectionLabel(name: string): string {
  return SECTION_LABELS[name] ?? name;
}

export function joinWords(words: string[]): string {
  if (words.length <= 1) return words[0] ?? '';
  if (words.length === 2) return `${words[0]} and ${words[1]}`;
  return `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const orNull = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

export function summarizeRecoverySnapshot(snap: RecoverySnapshot): Record<string, unknown> {
  const search = isObj(snap.sections?.search) ? snap.sections.search : null;
  const app = isObj(snap.sections?.app) ? snap.sections.app : null;
  const preview = isObj(snap.sections?.preview) ? snap.sections.preview : null;
  const failed = isObj(snap.failedSections) ? Object.keys(snap.failedSections).sort() : [];
  const selected = app && isObj(app.selectedFile) ? app.selectedFile : null;
  return {
    reason: snap.reason ?? null,
    snapshot_ts: snap.ts ?? null,
    failed_sections: failed.length ? failed.join(',') : null,
    has_search: search !== null,
    search_view: search && typeof search.viewMode === 'string' ? search.viewMode : null,
    search_query_len: search && typeof search.query === 'string' ? search.query.length : null,
    search_lock_layers: search && Array.isArray(search.lockStack) ? search.lockStack.length : null,
    search_filters: !!(search && search.filters),
    has_app: app !== null,
    app_file_id: selected ? orNull(selected.id as unknown) : null,
    app_auditioned_n: app && Array.isArray(app.auditionedIds) ? app.auditionedIds.length : null,
    has_preview: preview !== null,
    preview_file_id: preview ? orNull(preview.fileId as unknown) : null,
    preview_region: preview ? (preview.region === undefined ? null : preview.region !== null) : null,
    preview_volume: preview ? orNull(preview.volume as unknown) : null,
    preview_seek: preview ? orNull(preview.seek as unknown) : null,
    preview_loop_region: preview ? orNull(preview.loopRegion as unknown) : null,
    preview_loop_file: preview ? orNull(preview.loopFile as unknown) : null,
  };
}

// --- validation used by the restore -------------------------------------------------------------

export interface SelectedFileLike {
  id: number;
  file_path: string;
  duration_seconds: number;
  [k: string]: unknown;
}

export interface PreviewSection {
  fileId: number;
  seek: number;
  region: { start: number; end: number } | null;
  loopRegion?: unknown;
  loopFile?: unknown;
  volume: number;
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function isValidSelectedFile(v: unknown): v is SelectedFileLike {
  return isObj(v) && isNum(v.id) && typeof v.file_path === 'string' && isNum(v.duration_seconds);
}

export function isValidPreview(v: unknown): v is PreviewSection {
  if (!isObj(v) || !isNum(v.fileId) || !isNum(v.seek) || !isNum(v.volume)) return false;
  if (v.region === null) return true;
  return isObj(v.region) && isNum(v.region.start) && isNum(v.region.end);
}

export interface RestorePlan {
  searchSection: unknown;
  heardIds: number[];
  mode: 'search' | 'builder' | null;
  scrollTop: number | null;
  selectedFile: SelectedFileLike | null;
  preview: PreviewSection | null;
  appSectionOk: boolean;
  fileOk: boolean;
  previewOk: boolean;
  previewFileMatch: boolean;
}

/** Works out what a snapshot restores, apart from the search section (the search hook tests that). */
export function planRestore(snap: RecoverySnapshot): RestorePlan {
  const app = snap.sections.app;
  const appSectionOk = isObj(app);
  const heardIds = appSectionOk && Array.isArray(app.auditionedIds) ? app.auditionedIds.filter(isNum) : [];
  const mode = appSectionOk && (app.mode === 'search' || app.mode === 'builder') ? app.mode : null;
  const scrollTop = appSectionOk && isNum(app.resultsScrollTop) && app.resultsScrollTop > 0 ? app.resultsScrollTop : null;
  const fileOk = appSectionOk && isValidSelectedFile(app.selectedFile);
  const selectedFile = fileOk ? (app.selectedFile as SelectedFileLike) : null;
  const previewOk = isValidPreview(snap.sections.preview);
  const preview = previewOk ? (snap.sections.preview as PreviewSection) : null;
  const previewFileMatch = !!(preview && selectedFile && preview.fileId === selectedFile.id);
  return {
    searchSection: snap.sections.search,
    heardIds,
    mode,
    scrollTop,
    selectedFile,
    preview: previewFileMatch ? preview : null,
    appSectionOk,
    fileOk,
    previewOk,
    previewFileMatch,
  };
}

/** The sections a restore could not bring back, in section order. */
export function lostSections(snap: RecoverySnapshot, plan: RestorePlan, searchApplied: boolean): string[] {
  const failed = isObj(snap.failedSections) ? snap.failedSections : {};
  const lost: string[] = [];
  if ('search' in failed || (snap.sections.search !== undefined && !searchApplied)) lost.push('search');
  const app = snap.sections.app;
  const selectedPresent = isObj(app) && app.selectedFile !== undefined && app.selectedFile !== null;
  if ('app' in failed || (selectedPresent && !plan.fileOk)) lost.push('app');
  const previewPresent = snap.sections.preview !== undefined && snap.sections.preview !== null;
  if ('preview' in failed || (previewPresent && !(plan.previewOk && plan.previewFileMatch)))
    lost.push('preview');
  return lost;
}

export function restoreToast(lost: string[]): { message: string; ok: boolean } {
  if (!lost.length) return { message: 'Your session was restored', ok: true };
  return {
    message: `Your session was restored, but ${joinWords(lost.map(recoverySectionLabel))} could not be brought back`,
    ok: false,
  };
}
