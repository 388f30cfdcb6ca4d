// Rendered regions: when a sound must leave as a rendered WAV file rather than the library file, the
// name the page proposes for it, and the page's cache of rendered files (single flight per key, a
// check that a cached file is still on disk, least-recently-used eviction).
import type { Bridge } from '../bridge';
import { errorClass, type WebLogger } from '../diagnostics/webLogger';
import type { SidecarClient } from '../sidecar/client';
import { serviceContext } from '../util/serviceContext';
import { readStored } from '../util/storage';

export interface PlaybackSettings {
  rate: number;
  preservePitch: boolean;
  pitchShift: number;
}

export const neutralSettings: PlaybackSettings = { rate: 1, preservePitch: true, pitchShift: 0 };
export const regionCacheConfig = { maxEntries: 24 };

export function storedPlaybackSettings(): PlaybackSettings {
  const rate = Number(readStored('velmo-rate') ?? NaN);
  const preserve = readStored('velmo-preserve-pitch');
  const pitch = Number(readStored('velmo-pitch-shift') ?? NaN);
  return {
    rate: Number.isFinite(rate) && rate > 0 ? rate : 1,
    preservePitch: preserve === null ? true : preserve === 'true',
    pitchShift: Number.isFinite(pitch) ? pitch : 0,
  };
}

export function needsRender(rate: number, preservePitch: boolean, pitch: number): boolean {
  return rate !== 1 || (preservePitch && pitch !== 0);
}

export function regionRenderKey(fileId: number, startMs: number, endMs: number, rate: number, preservePitch: boolean, pitch: number): string {
  return [fileId, startMs, endMs, rate, preservePitch ? 1 : 0, pitch].map((n) => String(n)).join('|');
}

const CODE_CLASSES: Record<string, ExportErrorClass> = {};
export type ExportErrorClass = 'format' | 'rate' | 'source' | 'temporary' | 'write' | 'other';
const classCodes: Record<Exclude<ExportErrorClass, 'other'>, string[]> = {
  format: [
    'probe_unreadable',
    'no_audio_track',
    'timeline_unproven',
    'monitoring_unadmitted',
    'no_decoder',
    'packet_read_failed',
    'decode_failed',
    'channels_changed_midstream',
    'empty_decode',
  ],
  rate: ['rate_unreadable', 'rate_disputed', 'declared_rate_unavailable', 'rate_changed_midstream', 'rendered_rate_mismatch'],
  source: ['file_unavailable'],
  temporary: ['sidecar_port_unknown', 'http_client_failed', 'stream_fetch_failed', 'stream_status_error', 'stream_body_failed', 'stream_fetch_timeout'],
  write: [
    'write_invalid_name',
    'write_missing_key',
    'write_dir_create_failed',
    'write_claim_create_failed',
    'write_names_exhausted',
    'write_fresh_write_failed',
    'write_rewrite_failed',
    'riff_oversize',
    'header_overflow',
  ],
};
for (const [cls, codes] of Object.entries(classCodes)) for (const c of codes) CODE_CLASSES[c] = cls as ExportErrorClass;
const EXPORT_CODES = new Set([...Object.keys(CODE_CLASSES), 'unsupported', 'render_task_failed']);

const classTexts: Record<ExportErrorClass, string> = {
  format: "Velmo can't export this file's audio format",
  rate: "Velmo couldn't confirm this file's sample rate",
  source: "The source file couldn't be read",
  temporary: 'A temporary problem reading the audio',
  write: "Velmo couldn't save the export file",
  other: "Velmo couldn't prepare this export",
};

export class RegionExportError extends Error {
  readonly code: string | null;
  constructor(code: string | null, message: string) {
    super(message);
    this.name = 'RegionExportError';
    this.code = code;
  }
}

/** A transfer step that failed with a sentence of its own for the user (no export class applies). */
export class TransferNotice extends Error {
  constructor(readonly notice: string) {
    super(notice);
    this.name = 'TransferNotice';
  }
}

export function exportErrorClass(error: unknown): ExportErrorClass {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === 'string' ? (CODE_CLASSES[code] ?? 'other') : 'other';
}

export function exportErrorText(error: unknown): string {
  if (error instanceof TransferNotice) return error.notice;
  return classTexts[exportErrorClass(error)];
}

// --- file names -----------------------------------------------------------------------------------

function fnv1a(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

const round4 = (n: number) => String(Math.round(n * 10000) / 10000);
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;
const trimEdges = (s: string) => s.replace(/^[._-]+/, '').replace(/[._-]+$/, '');

function stemOf(sourcePath: string): string {
  const last = sourcePath.split(/[/\\]/).pop() ?? '';
  const dot = last.lastIndexOf('.');
  const base = dot > 0 ? last.slice(0, dot) : last;
  const plain = base.normalize('NFD').replace(/[\u0300-\u036f]/g, '');
  let out = '';
  for (const ch of plain) {
    const c = /^[A-Za-z0-9._+-]$/.test(ch) ? ch : '_';
    if ((c === '_' || c === '.') && out.endsWith(c)) continue;
    out += c;
  }
  out = trimEdges(out);
  if (!out) out = 'source';
  if (RESERVED.test(out.split('.')[0].toUpperCase())) out = '_' + out;
  return out;
}

export function exportFileName(o: { sourcePath: string; startMs: number; endMs: number; rate: number; pitchSemitones: number; identityKey: string }): string {
  let suffix = '_' + o.startMs + '-' + o.endMs;
  if (o.rate !== 1) suffix += '_r' + round4(o.rate);
  if (o.pitchSemitones !== 0) suffix += '_p' + round4(o.pitchSemitones);
  suffix += '_' + fnv1a(o.identityKey) + '.wav';
  const room = 116 - suffix.length;
  if (room < 1) return 'source' + suffix;
  let stem = stemOf(o.sourcePath);
  if (stem.length > room) {
    const cut = stem.slice(0, room);
    const trimmed = cut.replace(/[._-]+$/, '');
    stem = trimmed || cut;
  }
  return stem + suffix;
}

// --- the cache ------------------------------------------------------------------------------------

interface RenderArgs {
  fileId: number;
  startMs: number;
  endMs: number;
  rate: number;
  preservePitch: boolean;
  pitch: number;
  sourcePath: string;
}

/**
 * The page's rendered files by render key. The page's services hold one (`RegionCacheContext`);
 * tests create their own.
 */
export class RegionCache {
  private readonly cache = new Map<string, string>();
  private readonly renders = new Map<string, Promise<string>>();
  private readonly checks = new Map<string, Promise<string>>();

  /**
   * `bridge`: the back end that renders the regions; the transfers send their paths to it too, and
   * fetch library files for a browser download from `sidecar`.
   */
  constructor(
    readonly bridge: Bridge,
    readonly sidecar: SidecarClient,
    private readonly logger: WebLogger,
  ) {}

  /** Whether the back end still has the file at `path` (a rendered region, a library file). */
  async fileExists(path: string): Promise<boolean> {
    try {
      const missing = await this.bridge.invoke<unknown>('missing_source_paths', { paths: [path] });
      return Array.isArray(missing) && missing.every((p) => typeof p === 'string') && !missing.includes(path);
    } catch {
      return false;
    }
  }

  running(): boolean {
    return this.renders.size > 0;
  }

  cachedPath(key: string): string | undefined {
    return this.cache.get(key);
  }

  render(fileId: number, startMs: number, endMs: number, rate: number, preservePitch: boolean, pitch: number, sourcePath: string): Promise<string> {
    const key = regionRenderKey(fileId, startMs, endMs, rate, preservePitch, pitch);
    const args = { fileId, startMs, endMs, rate, preservePitch, pitch, sourcePath };
    const cached = this.cache.get(key);
    if (cached !== undefined) return this.check(key, cached, args);
    return this.renderNow(key, args);
  }

  /** Renders ahead, unless the render is cached or any render is running. */
  prefetch(fileId: number, startMs: number, endMs: number, rate: number, preservePitch: boolean, pitch: number, sourcePath: string): void {
    const key = regionRenderKey(fileId, startMs, endMs, rate, preservePitch, pitch);
    if (this.cache.has(key) || this.renders.size > 0) return;
    this.render(fileId, startMs, endMs, rate, preservePitch, pitch, sourcePath).catch(() => {});
  }

  private touch(key: string, path: string): void {
    const cache = this.cache;
    cache.delete(key);
    cache.set(key, path);
    while (cache.size > regionCacheConfig.maxEntries) cache.delete(cache.keys().next().value as string);
  }

  private renderNow(key: string, a: RenderArgs): Promise<string> {
    const running = this.renders.get(key);
    if (running) return running;
    const job = (async () => {
      try {
        const name = exportFileName({ sourcePath: a.sourcePath, startMs: a.startMs, endMs: a.endMs, rate: a.rate, pitchSemitones: a.pitch, identityKey: key });
        let path: unknown;
        try {
          path = await this.bridge.invoke<unknown>('render_region_wav_native', {
            fileId: a.fileId,
            startMs: a.startMs,
            endMs: a.endMs,
            rate: a.rate,
            preservePitch: a.preservePitch,
            pitchSemitones: a.pitch,
            name,
            key,
          });
        } catch (err) {
          const code = (err as { code?: unknown } | null)?.code;
          const typed = typeof code === 'string' && EXPORT_CODES.has(code) ? code : null;
          console.error('[velmo-export] native render failed - this export will not happen', err);
          this.logger.record('export.native_failed', 'ERROR', { error_class: typed ? 'NativeExportError' : errorClass(err), error_code: typed ?? 'untyped' });
          const text = err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string' ? (err as { message: string }).message : String(err);
          throw new RegionExportError(typed, 'native export failed: ' + text);
        }
        if (typeof path !== 'string' || path === '') throw new RegionExportError(null, 'native export failed: no path in the answer');
        this.touch(key, path);
        return path;
      } catch (err) {
        console.error('[velmo-export] render failed', err);
        this.logger.record('export.failed', 'ERROR', { error_class: errorClass(err) });
        throw err;
      }
    })();
    this.renders.set(key, job);
    job.then(
      () => this.renders.delete(key),
      () => this.renders.delete(key),
    );
    return job;
  }

  private check(key: string, path: string, a: RenderArgs): Promise<string> {
    const running = this.checks.get(key);
    if (running) return running;
    const cache = this.cache;
    const job = (async (): Promise<string> => {
      let current = path;
      for (;;) {
        if (await this.fileExists(current)) {
          if (cache.get(key) === current) this.touch(key, current);
          return current;
        }
        const now = cache.get(key);
        if (now !== undefined && now !== current) {
          current = now;
          continue;
        }
        cache.delete(key);
        console.warn('[velmo-export] a cached region render is no longer on disk - rendering it again');
        return this.renderNow(key, a);
      }
    })();
    this.checks.set(key, job);
    job.then(
      () => this.checks.delete(key),
      () => this.checks.delete(key),
    );
    return job;
  }
}

export const [RegionCacheContext, useRegionCache] = serviceContext<RegionCache>('the region cache');

// --- rendering a set ------------------------------------------------------------------------------

export interface TransferFile {
  id: number;
  file_path: string;
  duration_seconds?: number;
  [k: string]: unknown;
}

export interface GestureLike {
  token: number;
  isCurrent(): boolean;
}

export class TransferSupersededError extends Error {
  constructor() {
    super('transfer superseded by a newer gesture');
    this.name = 'TransferSupersededError';
  }
}

/** One path per item, in item order: the library file when no render is needed, else a rendered file. */
export async function renderForTransfer(
  items: Array<{ file: TransferFile; playback: PlaybackSettings }>,
  opts: { regions: RegionCache; gesture: GestureLike; onProgress?: (p: { done: number; total: number }) => void; concurrency?: number },
): Promise<string[]> {
  const paths: string[] = new Array(items.length);
  const todo: number[] = [];
  items.forEach((it, i) => {
    if (needsRender(it.playback.rate, it.playback.preservePitch, it.playback.pitchShift)) todo.push(i);
    else paths[i] = it.file.file_path;
  });
  const total = todo.length;
  if (total === 0) return paths;
  let done = 0;
  let failed: unknown = null;
  let next = 0;
  const report = () => {
    if (opts.gesture.isCurrent() && failed === null) opts.onProgress?.({ done, total });
  };
  report();
  const worker = async () => {
    for (;;) {
      if (failed !== null) return;
      if (!opts.gesture.isCurrent()) throw new TransferSupersededError();
      if (next >= todo.length) return;
      const i = todo[next++];
      const { file, playback } = items[i];
      try {
        paths[i] = await opts.regions.render(
          file.id,
          0,
          Math.max(1, Math.round(Number(file.duration_seconds ?? 0) * 1000)),
          playback.rate,
          playback.preservePitch,
          playback.pitchShift,
          file.file_path,
        );
      } catch (err) {
        if (failed === null) failed = err;
        return;
      }
      if (failed === null) {
        done++;
        report();
      }
    }
  };
  const workers = Array.from({ length: Math.min(Math.max(1, opts.concurrency ?? 4), total) }, worker);
  const outcomes = await Promise.allSettled(workers);
  if (failed !== null) throw failed;
  const superseded = outcomes.find((o) => o.status === 'rejected');
  if (superseded || !opts.gesture.isCurrent()) throw new TransferSupersededError();
  return paths;
}

/** The paths to hand on for a list of result rows. */
export function transferPaths(
  files: TransferFile[],
  opts: { regions: RegionCache; gesture: GestureLike; onProgress?: (p: { done: number; total: number }) => void; applyPitchRateToSet: boolean },
): Promise<string[]> {
  if (files.length === 0) return Promise.resolve([]);
  const playback = files.length === 1 || opts.applyPitchRateToSet ? storedPlaybackSettings() : neutralSettings;
  return renderForTransfer(
    files.map((file) => ({ file, playback })),
    { regions: opts.regions, gesture: opts.gesture, onProgress: opts.onProgress },
  );
}
