// The library panel and its header trigger: the libraries, their scans, relocation and removal, the
// analysis device, and the diagnostics export.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { CaretDown, Trash } from '@phosphor-icons/react';
import { useBridge } from '../bridge';
import type { LibraryPanelSlotProps } from '../app/slots';
import { libraryName, shownRootPath } from '../favourites/names';
import { useLibraryPart } from './context';
import { deviceLabel, useDeviceSettings } from './deviceSettings';
import { errText, pickFolder, useLibraryOperations } from './operations';

/** The default name of a diagnostics bundle: the local date and time the export started. */
export function diagnosticsFileName(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `velmo-diagnostics-${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}.zip`;
}

export function LibraryPanelTrigger({ toggleLibraryPanel }: { toggleLibraryPanel(): void }) {
  const count = useLibraryPart().status?.file_count ?? 0;
  return (
    <button
      type="button"
      className="velmo-library-trigger ml-auto flex items-center gap-1 rounded px-2 py-1 text-xs text-velmo-muted hover:text-velmo-text"
      onClick={() => toggleLibraryPanel()}
      aria-haspopup="dialog"
    >
      {count.toLocaleString()} files
      <CaretDown size={10} />
    </button>
  );
}

export const LibraryPanel = memo(function LibraryPanel({ notices, open, onClose }: LibraryPanelSlotProps) {
  const lib = useLibraryPart();
  const bridge = useBridge();
  const status = lib.status;
  const indexing = status?.is_ingesting === true;
  const ops = useLibraryOperations(notices);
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
  const stopping = notices.stopping === true;
  const setStopping = (on: boolean) => notices.setStopping?.(on);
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
      const p = await pickFolder(bridge, 'Enter library folder path:');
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
    if (bridge.kind === 'browser') {
      // A browser window has no save dialog: the bundle is written for it and downloaded.
      setExporting(true);
      try {
        const folder = await bridge.invoke<string>('plugin:path|resolve_directory', { directory: 14, path: 'downloads' });
        await bridge.invoke<string>('diag_export_bundle', { dest: folder + '/' + name, includeNames });
        const response = await bridge.hostGet('/download/' + encodeURIComponent(name));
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
      dest = await bridge.invoke('plugin:dialog|save', {
        options: { title: 'Export diagnostics bundle', defaultPath: name, filters: [{ name: 'Zip archive', extensions: ['zip'] }] },
      });
    } catch (err) {
      setExportResult('Export failed: ' + errText(err));
      return;
    }
    if (typeof dest !== 'string' || dest === '') return;
    setExporting(true);
    try {
      const saved = await bridge.invoke<string>('diag_export_bundle', { dest, includeNames });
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
});
