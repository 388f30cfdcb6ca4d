// The page's one source of truth about the sidecar's libraries and their indexing: it waits for the
// sidecar, polls the library status, keeps the library roots with their display paths, and offers the
// operations that change the list or start and stop a scan.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useWebLogger } from '../diagnostics/webLogger';
import { makePathDisplay, type PathDisplay } from '../favourites/names';
import { useSidecar } from '../sidecar/client';
import type { IngestProgressLike, RemovalNotice } from '../status/StatusBar';

/** What the root and the parts below it read of the library. */
export interface LibraryApi {
  sidecarReady: boolean;
  modelReady: boolean;
  paths: string[];
  /** The last library status, or null before it arrived. */
  status: {
    is_ingesting?: boolean;
    file_count?: number;
    progress?: IngestProgressLike;
    log?: string[];
    disabled_roots?: string[];
  } | null;
  removal: RemovalNotice | null;
  /** How library roots and folders are shown (from the library list's source paths). */
  pathDisplay?: PathDisplay;
}

export const libraryConfig = { probeMs: 1000, ingestPollMs: 2000, idlePollMs: 10000, removalHideMs: 6000 };

export interface IngestProgress {
  stage_label?: string;
  stage_filename?: string;
  current?: number;
  total?: number;
  eta_seconds?: number;
  files_indexed?: number;
  files_skipped?: number;
  files_failed?: number;
  rate?: number;
  [k: string]: unknown;
}

export interface LibraryStatus {
  is_ingesting?: boolean;
  file_count?: number;
  progress?: IngestProgress;
  log?: string[];
  offline_roots?: string[];
  ignored_roots?: string[];
  disabled_roots?: string[];
  index_integrity?: Record<string, unknown>;
  [k: string]: unknown;
}

export interface LibraryStatusApi extends LibraryApi {
  status: LibraryStatus | null;
  pathDisplay: PathDisplay;
  loading: boolean;
  setupLibrary(paths: string[]): Promise<void>;
  addLibrary(path: string): Promise<void>;
  removeLibrary(path: string): Promise<number>;
  rescan(force?: boolean, paths?: string[]): Promise<void>;
  stopIngest(): Promise<void>;
  refresh(): Promise<void>;
  runRemoval(name: string, action: () => Promise<number>, after?: () => Promise<unknown>): Promise<void>;
}

// --- texts ------------------------------------------------------------------------------------------

export function formatEta(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !(seconds > 0)) return '';
  if (seconds < 60) return '~' + Math.round(seconds) + 's remaining';
  const whole = Math.floor(seconds);
  return '~' + Math.floor(whole / 60) + 'm ' + String(whole % 60).padStart(2, '0') + 's remaining';
}

export function progressParts(p: IngestProgress): { label: string; filename: string | null; counters: string | null } {
  const label = String(p.stage_label ?? '');
  if (!p.stage_filename) return { label, filename: null, counters: null };
  const eta = formatEta(p.eta_seconds);
  return { label, filename: p.stage_filename, counters: `${p.current ?? 0}/${p.total ?? 0}` + (eta ? '  ' + eta : '') };
}

export function progressLine(p: IngestProgress): string {
  const parts = progressParts(p);
  return parts.filename ? `${parts.label} ${parts.filename}  ${parts.counters}` : parts.label;
}

export function removalTail(count: number): string {
  const n = Math.max(0, Math.trunc(Number.isFinite(count) ? count : 0));
  if (n === 0) return '- it had no indexed files.';
  return '- ' + (n === 1 ? '1 file' : n.toLocaleString() + ' files') + ' left the index.';
}

// --- the removal notice -------------------------------------------------------------------------------

export function useRemovalNotice(hideAfterMs = libraryConfig.removalHideMs) {
  const logger = useWebLogger();
  const [notice, setNotice] = useState<RemovalNotice | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const run = useCallback(
    async (name: string, action: () => Promise<number>, after?: () => Promise<unknown>) => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      const quoted = `"${name}"`;
      setNotice({ phase: 'removing', parts: { lead: 'Removing', name: quoted, tail: null } });
      let count: number;
      try {
        count = await action();
      } catch (err) {
        setNotice(null);
        throw err;
      }
      setNotice({ phase: 'done', parts: { lead: 'Removed', name: quoted, tail: removalTail(count) } });
      timer.current = setTimeout(() => setNotice(null), hideAfterMs);
      if (after) {
        after().catch((err) =>
          logger.record('library.post_remove_refresh_failed', 'WARN', { error: err instanceof Error ? err.message : String(err) }),
        );
      }
    },
    [hideAfterMs, logger],
  );
  return { notice, run };
}

// --- the hook -----------------------------------------------------------------------------------------

interface LibraryList {
  paths?: unknown;
  source_paths?: unknown;
  removed_files?: unknown;
}

export function useLibraryStatus(): LibraryStatusApi {
  const sidecar = useSidecar();
  const [status, setStatus] = useState<LibraryStatus | null>(null);
  const [paths, setPaths] = useState<string[]>([]);
  const [sourcePathsText, setSourcePathsText] = useState('{}');
  const [loading, setLoading] = useState(false);
  const [sidecarReady, setSidecarReady] = useState(false);
  const [modelReady, setModelReady] = useState(false);
  const removal = useRemovalNotice();
  const pathsRef = useRef(paths);
  pathsRef.current = paths;

  const applyList = useCallback((data: LibraryList | undefined) => {
    if (!data) return;
    setPaths(Array.isArray(data.paths) ? data.paths.filter((p): p is string => typeof p === 'string') : []);
    const text = JSON.stringify(data.source_paths && typeof data.source_paths === 'object' ? data.source_paths : {});
    setSourcePathsText((old) => (old === text ? old : text));
  }, []);

  const refresh = useCallback(async () => {
    try {
      const s = await sidecar.libraryStatus();
      if (s.success) setStatus((s.data ?? null) as LibraryStatus | null);
      const l = await sidecar.getLibraries();
      if (l.success) applyList(l.data as LibraryList);
      const h = await sidecar.health();
      if (h.reachable) setModelReady(h.modelReady);
    } catch {
      /* the values keep their last state */
    }
  }, [applyList, sidecar]);

  // The start-up probe.
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let refreshed = false;
    const probe = async () => {
      const h = await sidecar.health();
      if (!live) return;
      if (h.reachable) {
        setSidecarReady(true);
        setModelReady(h.modelReady);
        if (!refreshed) {
          refreshed = true;
          await refresh();
          if (!live) return;
        }
        if (h.modelReady) return;
      }
      timer = setTimeout(() => void probe(), libraryConfig.probeMs);
    };
    void probe();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [refresh, sidecar]);

  // Polling: every 2 s while a scan runs, else every 10 s.
  const ingesting = status?.is_ingesting === true;
  useEffect(() => {
    const t = setInterval(() => void refresh(), ingesting ? libraryConfig.ingestPollMs : libraryConfig.idlePollMs);
    return () => clearInterval(t);
  }, [ingesting, refresh]);

  const withLoading = useCallback(async <T,>(fn: () => Promise<T>): Promise<T> => {
    setLoading(true);
    try {
      return await fn();
    } finally {
      setLoading(false);
    }
  }, []);

  const setupLibrary = useCallback(
    (next: string[]) =>
      withLoading(async () => {
        const r = await sidecar.setLibraries(next);
        if (!r.success) throw new Error(typeof r.error === 'string' && r.error ? r.error : 'Failed to set up library');
        applyList(r.data as LibraryList);
        await refresh();
      }),
    [withLoading, applyList, refresh, sidecar],
  );
  const addLibrary = useCallback(
    (path: string) =>
      withLoading(async () => {
        const r = await sidecar.setLibraries([...pathsRef.current, path]);
        if (!r.success) throw new Error(typeof r.error === 'string' && r.error ? r.error : 'Failed to add library');
        applyList(r.data as LibraryList);
        await refresh();
      }),
    [withLoading, applyList, refresh, sidecar],
  );
  const removeLibrary = useCallback(
    (path: string) =>
      withLoading(async () => {
        const r = await sidecar.removeLibrary(path);
        if (!r.success) throw new Error(typeof r.error === 'string' && r.error ? r.error : 'Failed to remove library');
        const data = r.data as LibraryList;
        applyList(data);
        await refresh();
        return typeof data?.removed_files === 'number' ? data.removed_files : 0;
      }),
    [withLoading, applyList, refresh, sidecar],
  );
  const rescan = useCallback(
    (force = false, only?: string[]) =>
      withLoading(async () => {
        await sidecar.rescan(force, only);
        await refresh();
      }),
    [withLoading, refresh, sidecar],
  );
  const stopIngest = useCallback(async () => {
    await sidecar.stopIndexing();
  }, [sidecar]);

  const pathDisplay = useMemo(() => makePathDisplay(JSON.parse(sourcePathsText) as Record<string, string>), [sourcePathsText]);

  // The same object until one of its values changes, so a search answer (which re-renders the root)
  // leaves the parts that show only the library alone.
  const runRemoval = removal.run;
  const notice = removal.notice;
  return useMemo(
    () => ({
      status,
      paths,
      pathDisplay,
      loading,
      sidecarReady,
      modelReady,
      removal: notice,
      setupLibrary,
      addLibrary,
      removeLibrary,
      rescan,
      stopIngest,
      refresh,
      runRemoval,
    }),
    [status, paths, pathDisplay, loading, sidecarReady, modelReady, notice, setupLibrary, addLibrary, removeLibrary, rescan, stopIngest, refresh, runRemoval],
  );
}
