// The first-run screen, the library panel and its header trigger, and the root's library operations
// that need more than one sidecar call or reset the search afterwards.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { CaretDown, Trash } from '@phosphor-icons/react';
import { hostGet, hostKind, invoke } from '../bridge';
import type { AppShared, RelocatedNotice, SearchApi, SlotProps } from '../app/slots';
import { libraryName, shownRootPath } from '../favourites/names';
import { removeRootExclusions } from '../scope/model';
import { SearchContext, type SearchPart } from '../search/context';
import {
  sidecarDeviceSettings,
  sidecarPutDeviceSettings,
  sidecarRehashLibrary,
  sidecarRemapLibrary,
  sidecarSetEnabled,
  sidecarSetIgnored,
  type SidecarEnvelope,
} from '../sidecar/client';
import { useLibraryPart, type LibraryPart } from './context';
import { progressLine } from './useLibraryStatus';

export interface DeviceSettings {
  gpu_name: string | null;
  active_device: string;
  available_devices: string[];
  available_memory_gb: number;
  batch_size: number;
  resource_usage: number;
}

const DEVICE_LABELS: Record<string, string> = {
  cpu: 'CPU',
  directml: 'GPU (DirectML)',
  coreml: 'GPU (CoreML)',
  cuda: 'GPU (CUDA)',
  mps: 'GPU (Metal)',
};
export const deviceLabel = (d: string) => DEVICE_LABELS[d] ?? d;

const errText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** A folder from the dialog plugin's picker, or from a text prompt when the picker cannot open. */
export async function pickFolder(promptText: string): Promise<string | null> {
  try {
    const picked = await invoke<unknown>('plugin:dialog|open', { options: { directory: true, multiple: false } });
    return typeof picked === 'string' && picked !== '' ? picked : null;
  } catch {
    const typed = window.prompt(promptText);
    return typed && typed.trim() !== '' ? typed.trim() : null;
  }
}

/** The default name of a diagnostics bundle: the local date and time the export started. */
export function diagnosticsFileName(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `velmo-diagnostics-${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}.zip`;
}

function useDeviceSettings(active: boolean) {
  const [settings, setSettings] = useState<DeviceSettings | null>(null);
  const [switching, setSwitching] = useState(false);
  useEffect(() => {
    if (!active) return;
    let live = true;
    sidecarDeviceSettings().then(
      (r) => {
        if (live && r.success && r.data) setSettings(r.data as DeviceSettings);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [active]);
  const put = useCallback(async (body: { device: string } | { resource_usage: number }) => {
    setSwitching(true);
    try {
      const r = await sidecarPutDeviceSettings(body);
      if (r.success && r.data) setSettings(r.data as DeviceSettings);
    } catch {
      /* the old settings stay */
    } finally {
      setSwitching(false);
    }
  }, []);
  return { settings, switching, put };
}

// --- the root's operations ----------------------------------------------------------------------------

/** The folder last picked to relocate each root, kept until a relocation of that root succeeds. */
const relocationPicks = new Map<string, string>();

/** Offline libraries whose warning was dismissed until the page is reloaded. */
export const dismissedOffline = new Set<string>();

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** What the library operations work on: the library part, the search they reset, the relocated notice. */
export interface LibraryOperationDeps {
  library: LibraryPart;
  /** The search part; without one the operations leave the search alone. */
  search: (Pick<SearchPart, 'state' | 'favorites'> & Pick<SearchApi, 'clearSearch'>) | null;
  relocated?: RelocatedNotice | null;
  setRelocated?(notice: RelocatedNotice | null): void;
}

/** The library operations for a component below the root (the parts come from their contexts). */
export function useLibraryOperations(app: AppShared) {
  const library = useLibraryPart();
  const search = useContext(SearchContext);
  return libraryOperations({ library, search, relocated: app.relocated, setRelocated: app.setRelocated });
}

export function libraryOperations(deps: LibraryOperationDeps) {
  const { library: lib, search } = deps;
  const resetSearch = () => {
    if (!search) return;
    search.state.setSelectedScope(null);
    search.state.resetHistory();
    search.clearSearch();
  };
  /** The exclusions after a library left (`to` none) or moved to the root `to`. */
  const moveExclusions = (from: string, to: string | null): boolean => {
    const state = search?.state;
    if (!state) return false;
    const before = state.excludedScopes;
    const after =
      to === null ? removeRootExclusions(before, from) : before.map((e) => (e.library_root === from ? { ...e, library_root: to } : e));
    if (after.every((e, i) => e === before[i]) && after.length === before.length) return false;
    state.setExcludedScopes(after);
    return true;
  };
  return {
    async removeLibraryWithNotice(root: string) {
      await lib.runRemoval(libraryName(root, lib.pathDisplay.sourcePaths), () => lib.removeLibrary(root));
      moveExclusions(root, null);
      resetSearch();
      void search?.favorites.loadFavorites();
    },
    async rescanLibraries(force: boolean, roots?: string[]) {
      await lib.rescan(force, roots);
      resetSearch();
    },
    async setLibraryIgnored(root: string, ignored: boolean) {
      await sidecarSetIgnored(root, ignored).catch(() => null);
      if (!ignored) dismissedOffline.delete(root);
      await lib.refresh();
    },
    async relocateLibrary(oldRoot: string, newRoot: string, force: boolean): Promise<string | null> {
      let r;
      try {
        r = (await sidecarRemapLibrary(oldRoot, newRoot, force)) as SidecarEnvelope<{
          new_root?: string;
          fingerprint_drift?: { checked?: number; changed?: number };
        }>;
      } catch (err) {
        return errText(err);
      }
      if (!r.success) return typeof r.error === 'string' && r.error ? r.error : 'Failed to relocate library';
      relocationPicks.delete(oldRoot);
      const drift = r.data?.fingerprint_drift;
      const changed = count(drift?.changed);
      const root = typeof r.data?.new_root === 'string' && r.data.new_root ? r.data.new_root : newRoot;
      deps.setRelocated?.(changed > 0 ? { root, checked: count(drift?.checked), changed } : null);
      if (root !== oldRoot) moveExclusions(oldRoot, root);
      resetSearch();
      void search?.favorites.loadFavorites();
      await lib.refresh();
      return null;
    },
    async locateLibrary(root: string): Promise<string | null> {
      const pick = await pickFolder("Enter the library's new folder path:");
      if (!pick) return null;
      relocationPicks.set(root, pick);
      return this.relocateLibrary(root, pick, false);
    },
    async forceRelocate(root: string): Promise<string | null> {
      const pick = relocationPicks.get(root);
      if (!pick) return 'Pick a folder first';
      return this.relocateLibrary(root, pick, true);
    },
    /** Re-reads the relocated library's fingerprints in place; a refusal is answered as a message. */
    async refreshFingerprints(): Promise<string | null> {
      const notice = deps.relocated;
      if (!notice) return null;
      let r;
      try {
        r = await sidecarRehashLibrary(notice.root);
      } catch (err) {
        return errText(err);
      }
      if (!r.success) return typeof r.error === 'string' && r.error ? r.error : 'Failed to refresh fingerprints';
      deps.setRelocated?.(null);
      await lib.refresh();
      return null;
    },
    async setLibraryEnabled(root: string, enabled: boolean): Promise<string | null> {
      try {
        const r = (await sidecarSetEnabled(root, enabled)) as SidecarEnvelope<{ reaudit_error?: string }>;
        if (r.success) {
          await lib.refresh();
          // The view the user is looking at is listed again (the search stays as it is); disabling
          // also lifts the exclusions inside that library, which re-lists by itself.
          if (enabled || !moveExclusions(root, null)) search?.state.refetchCurrentView();
          return typeof r.data?.reaudit_error === 'string' ? r.data.reaudit_error : null;
        }
        await lib.refresh();
        return typeof r.error === 'string' && r.error ? r.error : 'Could not change this library';
      } catch (err) {
        await lib.refresh();
        return errText(err);
      }
    },
  };
}

// --- the first-run screen -------------------------------------------------------------------------------

const NBSP = '\u00a0';

export function FirstRunScreen(_props: SlotProps) {
  const lib = useLibraryPart();
  const status = lib.status;
  const indexing = status?.is_ingesting === true;
  const [path, setPath] = useState('');
  const [typed, setTyped] = useState('');
  const [picking, setPicking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const devices = useDeviceSettings(true);
  const logRef = useRef<HTMLDivElement>(null);
  const log = status?.log ?? [];
  useEffect(() => {
    logRef.current?.scrollTo?.({ top: logRef.current.scrollHeight, behavior: 'smooth' });
  }, [log.length]);
  const chosen = path || typed.trim();
  const p = status?.progress;
  const percent = p && (p.total ?? 0) > 0 ? Math.round(((p.current ?? 0) / (p.total ?? 1)) * 100) : null;
  const s = devices.settings;
  const btn = 'rounded border border-velmo-border px-3 py-1.5 text-sm hover:bg-velmo-surface disabled:opacity-50';

  const choose = async () => {
    setPicking(true);
    try {
      const picked = await pickFolder('Enter library folder path:');
      if (picked) {
        setPath(picked);
        setTyped('');
      }
    } finally {
      setPicking(false);
    }
  };
  const start = async () => {
    setError(null);
    try {
      await lib.setupLibrary([...lib.paths, chosen]);
      setPath('');
      setTyped('');
    } catch (err) {
      setError(errText(err));
    }
  };

  return (
    <div className="velmo-first-run flex h-full flex-col items-center justify-center gap-4 p-8">
      <h1 className="font-display text-3xl">Velmo Search</h1>
      <p className="text-velmo-muted">Point to your sound library to get started.</p>
      <button type="button" className={btn} disabled={lib.loading || indexing || picking} onClick={() => void choose()}>
        {picking ? 'Opening picker…' : path || 'Choose library folder...'}
      </button>
      <p className="text-xs text-velmo-muted">or paste a network path</p>
      <input
        type="text"
        aria-label="Library path"
        className="w-96 rounded border border-velmo-border bg-velmo-surface px-3 py-1.5 text-sm"
        placeholder={'\\\\server\\share\\sfx  or  Z:\\SFX'}
        value={typed}
        disabled={lib.loading || indexing}
        onChange={(e) => {
          setTyped(e.target.value);
          setPath('');
        }}
      />
      {s && s.available_devices.length > 1 && (
        <div className="w-96 rounded border border-velmo-border p-3 text-xs">
          <p className="mb-1 font-semibold">Hardware Acceleration</p>
          <p className="text-velmo-muted">
            {s.gpu_name ?? 'CPU only'}
            {s.active_device !== 'cpu' ? ` —${NBSP}GPU${NBSP}active` : ''} —{NBSP}
            {s.available_memory_gb}
            {`${NBSP}GB${NBSP}available,${NBSP}batch${NBSP}`}
            {s.batch_size}
          </p>
          <select
            aria-label="Device"
            className="mt-1 rounded border border-velmo-border bg-velmo-surface px-1"
            value={s.active_device}
            disabled={devices.switching || indexing}
            onChange={(e) => void devices.put({ device: e.target.value })}
          >
            {s.available_devices.map((d) => (
              <option key={d} value={d}>
                {deviceLabel(d)}
              </option>
            ))}
          </select>
          {devices.switching && <span className="ml-2">Switching device...</span>}
          {s.active_device !== 'cpu' && (
            <div className="mt-2">
              <p>Resource Usage</p>
              <p className="text-velmo-muted">Lower values leave headroom for other apps — batch {s.batch_size}</p>
              <input
                type="range"
                aria-label="Resource Usage"
                min={25}
                max={100}
                step={25}
                value={Math.round(s.resource_usage * 100)}
                disabled={indexing}
                onChange={(e) => void devices.put({ resource_usage: Number(e.target.value) / 100 })}
              />
            </div>
          )}
        </div>
      )}
      <button type="button" className={`${btn} border-velmo-blue text-velmo-blue`} disabled={!chosen || lib.loading || indexing} onClick={() => void start()}>
        {indexing ? 'Indexing...' : 'Start Indexing'}
      </button>
      {error && <p className="text-sm text-red-400">{error}</p>}
      {indexing && (
        <div className="velmo-first-run-progress w-96 text-xs">
          <p className="truncate">{p ? progressLine(p) : 'Starting...'}</p>
          <div className="mt-1 h-1.5 w-full overflow-hidden rounded bg-velmo-border">
            {percent !== null ? (
              <div className="h-full bg-velmo-blue" style={{ width: `${percent}%` }} />
            ) : (
              <div className="h-full w-full animate-pulse bg-velmo-blue" />
            )}
          </div>
          <p className="mt-1 flex gap-3 text-velmo-muted">
            {percent !== null && <span>{percent}%</span>}
            {(p?.files_indexed ?? 0) > 0 && <span>{p!.files_indexed} indexed</span>}
            {(p?.files_skipped ?? 0) > 0 && <span>{p!.files_skipped} unchanged</span>}
            {(p?.files_failed ?? 0) > 0 && <span className="text-red-400">{p!.files_failed} failed</span>}
            {(p?.rate ?? 0) > 0 && <span>{p!.rate} files/s</span>}
            {!((p?.files_indexed ?? 0) > 0) && !((p?.files_skipped ?? 0) > 0) && <span>{status?.file_count ?? 0} files indexed</span>}
          </p>
        </div>
      )}
      {log.length > 0 && (
        <div ref={logRef} className="velmo-first-run-log h-40 w-[32rem] overflow-y-auto rounded border border-velmo-border p-2 font-mono text-[11px]">
          {log.map((line, i) => (
            <div
              key={i}
              className={
                /^ ?\s?ERROR/.test(line) ? 'text-red-400' : line.startsWith('  SKIP') ? 'text-yellow-600' : line.includes('Ingestion complete') ? 'text-green-500' : ''
              }
            >
              {line}
            </div>
          ))}
        </div>
      )}
      {!indexing && (status?.file_count ?? 0) > 0 && (
        <div className="text-sm">
          <p>{status!.file_count} files ready</p>
          <p className="text-velmo-muted">Current libraries:</p>
          {lib.paths.map((root) => (
            <p key={root} className="text-velmo-muted">
              {shownRootPath(root, lib.pathDisplay.sourcePaths)}
            </p>
          ))}
        </div>
      )}
    </div>
  );
}

// --- the header trigger and the panel -----------------------------------------------------------------------

export function LibraryPanelTrigger({ app }: SlotProps) {
  const count = useLibraryPart().status?.file_count ?? 0;
  return (
    <button
      type="button"
      className="velmo-library-trigger ml-auto flex items-center gap-1 rounded px-2 py-1 text-xs text-velmo-muted hover:text-velmo-text"
      onClick={() => app.toggleLibraryPanel?.()}
      aria-haspopup="dialog"
    >
      {count.toLocaleString()} files
      <CaretDown size={10} />
    </button>
  );
}

export function LibraryPanel({ app, open, onClose }: SlotProps & { open: boolean; onClose(): void }) {
  const lib = useLibraryPart();
  const status = lib.status;
  const indexing = status?.is_ingesting === true;
  const ops = useLibraryOperations(app);
  const [force, setForce] = useState(false);
  const [leftOut, setLeftOut] = useState<Set<string>>(() => new Set());
  const [typed, setTyped] = useState('');
  const [picked, setPicked] = useState('');
  const [confirm, setConfirm] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [locate, setLocate] = useState<{ root: string; message: string } | null>(null);
  const [locating, setLocating] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const stopping = app.stopping === true;
  const setStopping = (on: boolean) => app.setStopping?.(on);
  const [includeNames, setIncludeNames] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [exportResult, setExportResult] = useState<string | null>(null);
  const shown = open || removing !== null;
  const devices = useDeviceSettings(shown);
  const panelRef = useRef<HTMLDivElement>(null);

  const close = useCallback(() => {
    setConfirm(null);
    setRemoveError(null);
    setLocate(null);
    onClose();
  }, [onClose]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (panelRef.current?.contains(target)) return;
      if ((target as Element).closest?.('.velmo-library-trigger, [title$="click for library options"]')) return;
      if (removing === null) close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, removing, close]);

  // Keyboard reach: the opened panel takes focus, Escape closes it (caught before the page's own keys,
  // unless a removal runs) and focus goes back to whatever opened it.
  useEffect(() => {
    if (!open) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panelRef.current?.focus({ preventScroll: true });
    return () => {
      const now = document.activeElement;
      const lost = !now || now === document.body || (panelRef.current?.contains(now) ?? false);
      if (opener?.isConnected && lost) opener.focus({ preventScroll: true });
    };
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || removing !== null) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [open, removing, close]);

  if (!shown) return null;
  const disabled = new Set(status?.disabled_roots ?? []);
  const offline = new Set(status?.offline_roots ?? []);
  const ignored = new Set(status?.ignored_roots ?? []);
  const included = lib.paths.filter((r) => !leftOut.has(r));
  const busy = lib.loading || indexing;
  const s = devices.settings;
  const small = 'rounded border border-velmo-border px-2 py-0.5 text-xs hover:bg-velmo-bg disabled:opacity-50';

  const remove = async (root: string) => {
    if (removing !== null) return;
    setRemoving(root);
    setRemoveError(null);
    try {
      await ops.removeLibraryWithNotice(root);
      setConfirm(null);
      setRemoving(null);
      onClose();
    } catch (err) {
      setRemoving(null);
      setRemoveError(errText(err));
    }
  };
  const runLocate = async (root: string, action: () => Promise<string | null>) => {
    if (locating !== null) return;
    setLocating(root);
    setLocate(null);
    try {
      const m = await action();
      setLocate(m ? { root, message: m } : null);
    } finally {
      setLocating(null);
    }
  };
  const addPicked = async () => {
    setPicking(true);
    try {
      const p = await pickFolder('Enter library folder path:');
      if (p) setPicked(p);
    } finally {
      setPicking(false);
    }
  };
  const addAndIndex = async () => {
    setError(null);
    try {
      await lib.addLibrary(picked || typed.trim());
      setPicked('');
      setTyped('');
    } catch (err) {
      setError(errText(err));
    }
  };
  const exportDiagnostics = async () => {
    if (exporting) return;
    setExportResult(null);
    const name = diagnosticsFileName();
    if (hostKind() === 'browser') {
      // A browser window has no save dialog: the bundle is written for it and downloaded.
      setExporting(true);
      try {
        const folder = await invoke<string>('plugin:path|resolve_directory', { directory: 14, path: 'downloads' });
        await invoke<string>('diag_export_bundle', { dest: folder + '/' + name, includeNames });
        const response = await hostGet('/download/' + encodeURIComponent(name));
        if (!response.ok) throw new Error('the download answered ' + response.status);
        const url = URL.createObjectURL(await response.blob());
        const a = document.createElement('a');
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60_000);
        setExportResult('Downloaded ' + name);
      } catch (err) {
        setExportResult("The diagnostics bundle couldn't be downloaded: " + errText(err));
      } finally {
        setExporting(false);
      }
      return;
    }
    let dest: unknown;
    try {
      dest = await invoke('plugin:dialog|save', {
        options: { title: 'Export diagnostics bundle', defaultPath: name, filters: [{ name: 'Zip archive', extensions: ['zip'] }] },
      });
    } catch (err) {
      setExportResult('Export failed: ' + errText(err));
      return;
    }
    if (typeof dest !== 'string' || dest === '') return;
    setExporting(true);
    try {
      const saved = await invoke<string>('diag_export_bundle', { dest, includeNames });
      setExportResult('Saved ' + (String(saved).split(/[/\\]/).pop() ?? saved));
    } catch (err) {
      setExportResult('Export failed: ' + errText(err));
    } finally {
      setExporting(false);
    }
  };

  return (
    <div
      ref={panelRef}
      role="dialog"
      aria-label="Libraries"
      tabIndex={-1}
      className="velmo-library-panel fixed outline-none right-4 top-16 z-40 w-[28rem] rounded-lg border border-velmo-border bg-velmo-surface p-3 text-sm shadow-xl"
    >
      <p className="mb-2 text-xs font-semibold uppercase text-velmo-muted">Libraries</p>
      {lib.paths.length === 0 && <p className="text-velmo-muted">No library configured</p>}
      {lib.paths.map((root) => {
        const name = libraryName(root, lib.pathDisplay.sourcePaths);
        const isDisabled = disabled.has(root);
        const isOffline = offline.has(root);
        const isIgnored = ignored.has(root);
        return (
          <div key={root} className="velmo-library-row group mb-1">
            <div className="flex items-center gap-2">
              <input
                type="checkbox"
                className="velmo-checkbox"
                title="Include in Reindex"
                aria-label={`Include ${name} in Reindex`}
                checked={!leftOut.has(root)}
                disabled={indexing}
                onChange={() =>
                  setLeftOut((set) => {
                    const next = new Set(set);
                    if (next.has(root)) next.delete(root);
                    else next.add(root);
                    return next;
                  })
                }
              />
              <span className={`min-w-0 flex-1 truncate ${isDisabled || isOffline ? 'opacity-50' : ''}`} title={shownRootPath(root, lib.pathDisplay.sourcePaths)}>
                {name}
              </span>
              {isDisabled && <span className="rounded bg-velmo-bg px-1 text-[10px]">disabled</span>}
              {isIgnored ? (
                <>
                  <span className="rounded bg-velmo-bg px-1 text-[10px]">{isOffline ? 'offline · ignored' : 'ignored'}</span>
                  <button
                    type="button"
                    className={small}
                    title="Watch this library again (warn when offline)"
                    disabled={busy || locating !== null}
                    onClick={() => void ops.setLibraryIgnored(root, false)}
                  >
                    Bring online
                  </button>
                </>
              ) : (
                isOffline && (
                  <>
                    <span className="rounded bg-velmo-bg px-1 text-[10px] text-velmo-orange">offline</span>
                    <button
                      type="button"
                      className={small}
                      title="Point this library at its new folder (keeps the index - no re-scan)"
                      disabled={busy || locating !== null}
                      onClick={() => void runLocate(root, () => ops.locateLibrary(root))}
                    >
                      {locating === root ? '…' : 'Locate…'}
                    </button>
                  </>
                )
              )}
              {confirm === root ? (
                <span className="flex items-center gap-1 text-xs">
                  Remove this library?
                  <button type="button" className={small} disabled={lib.loading || removing !== null} onClick={() => void remove(root)}>
                    {removing === root ? 'Removing...' : 'Yes'}
                  </button>
                  <button type="button" className={small} disabled={removing !== null} onClick={() => setConfirm(null)}>
                    No
                  </button>
                </span>
              ) : (
                <>
                  <button
                    type="button"
                    className={`${small} ${isDisabled ? '' : 'invisible group-hover:visible group-focus-within:visible'}`}
                    title={
                      isDisabled
                        ? 'Search this library again (its index was kept, so nothing is re-scanned)'
                        : 'Leave this library out of search and browse. It keeps its index, so turning it back on is instant.'
                    }
                    disabled={busy}
                    onClick={async () => setMessage(await ops.setLibraryEnabled(root, isDisabled))}
                  >
                    {isDisabled ? 'Enable' : 'Disable'}
                  </button>
                  <button type="button" className={small} title="Remove library" aria-label="Remove library" disabled={busy} onClick={() => setConfirm(root)}>
                    <Trash size={12} />
                  </button>
                </>
              )}
            </div>
            {confirm === root && removeError && <p className="text-xs text-red-400">{removeError}</p>}
          </div>
        );
      })}
      {message && <p className="mt-1 rounded border border-red-900 p-1 text-xs text-red-400">{message}</p>}
      {locate && (
        <p className="velmo-locate-message mt-1 rounded border border-red-900 p-1 text-xs text-red-400">
          {locate.message}{' '}
          {locate.message.includes("doesn't look like") && (
            <button
              type="button"
              className={small}
              disabled={locating !== null}
              onClick={() => void runLocate(locate.root, () => ops.forceRelocate(locate.root))}
            >
              Use that folder anyway
            </button>
          )}
        </p>
      )}
      <p className="mt-2 text-xs text-velmo-muted">{(status?.file_count ?? 0).toLocaleString()} files indexed</p>

      {s && (
        <div className="mt-2 border-t border-velmo-border pt-2 text-xs">
          <p className="font-semibold">Hardware</p>
          <p className="text-velmo-muted">{s.gpu_name ?? 'CPU only'}</p>
          <label className="flex items-center gap-1">
            Device:
            <select
              className="rounded border border-velmo-border bg-velmo-bg px-1"
              value={s.active_device}
              disabled={devices.switching || indexing}
              onChange={(e) => void devices.put({ device: e.target.value })}
            >
              {s.available_devices.map((d) => (
                <option key={d} value={d}>
                  {deviceLabel(d)}
                </option>
              ))}
            </select>
            {devices.switching && <span>Switching...</span>}
          </label>
          <p className="text-velmo-muted">
            {s.active_device === 'cpu' ? 'No acceleration' : 'GPU acceleration active'} — {s.available_memory_gb} GB avail, batch {s.batch_size}
          </p>
          {s.active_device !== 'cpu' && (
            <label className="flex items-center gap-1">
              Resources:
              <input
                type="range"
                min={25}
                max={100}
                step={25}
                value={Math.round(s.resource_usage * 100)}
                disabled={indexing}
                onChange={(e) => void devices.put({ resource_usage: Number(e.target.value) / 100 })}
              />
              {Math.round(s.resource_usage * 100)}%
            </label>
          )}
        </div>
      )}

      <div className="mt-2 flex flex-wrap items-center gap-2 border-t border-velmo-border pt-2">
        <button type="button" className={small} disabled={busy || picking} onClick={() => void addPicked()}>
          {picking ? 'Opening picker…' : 'Add Library'}
        </button>
        {indexing ? (
          <button
            type="button"
            className={small}
            disabled={stopping}
            onClick={async () => {
              setStopping(true);
              setError(null);
              try {
                await lib.stopIngest();
              } catch (err) {
                setStopping(false);
                setError(errText(err));
              }
            }}
          >
            {stopping ? 'Stopping…' : 'Stop Index'}
          </button>
        ) : (
          <button
            type="button"
            className={small}
            disabled={included.length === 0}
            title={included.length === 0 ? 'Check at least one library to reindex' : undefined}
            onClick={() => void ops.rescanLibraries(force, included.length === lib.paths.length ? undefined : included)}
          >
            Reindex{included.length > 0 && included.length < lib.paths.length ? ` (${included.length})` : ''}
          </button>
        )}
      </div>
      <input
        type="text"
        aria-label="Library path"
        className="mt-2 w-full rounded border border-velmo-border bg-velmo-bg px-2 py-1 text-xs"
        placeholder={'\\\\server\\share\\sfx  or  /Volumes/SFX'}
        value={typed}
        onChange={(e) => {
          setTyped(e.target.value);
          setPicked('');
        }}
      />
      {picked && <p className="truncate text-xs text-velmo-muted">{picked}</p>}
      <div className="mt-2 flex items-center gap-2">
        <button type="button" className={small} disabled={busy || !(picked || typed.trim())} onClick={() => void addAndIndex()}>
          Add &amp; Index
        </button>
        <label className="flex items-center gap-1 text-xs">
          <input type="checkbox" className="velmo-checkbox" checked={force} onChange={(e) => setForce(e.target.checked)} />
          Force full re-index (re-embed all files)
        </label>
      </div>
      {error && <p className="mt-1 text-xs text-red-400">{error}</p>}
      <div className="mt-2 flex items-center gap-2 border-t border-velmo-border pt-2 text-xs">
        <button
          type="button"
          className={small}
          title="Saves a zip of Velmo's logs and settings to a place you choose, to send to support if something goes wrong. File paths are left out and nothing is uploaded."
          onClick={() => void exportDiagnostics()}
        >
          {exporting ? 'Exporting…' : 'Export diagnostics…'}
        </button>
        <label
          className="flex items-center gap-1"
          title="Adds the names of your library folders to the bundle, which can help support. Full paths are never included."
        >
          <input type="checkbox" className="velmo-checkbox" checked={includeNames} onChange={(e) => setIncludeNames(e.target.checked)} />
          Include library folder names
        </label>
      </div>
      {exportResult && <p className="mt-1 text-xs text-velmo-muted">{exportResult}</p>}
    </div>
  );
}
