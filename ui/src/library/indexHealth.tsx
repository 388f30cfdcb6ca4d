// Index health: the status-bar alerts for an index inconsistency, a running repair, a skipped check
// and an index from an older version, each with its banner; and the warnings for unreachable
// libraries shown above the sidebar's trees.
import { useEffect, useMemo, useRef, useState } from 'react';
import { libraryLabel, shownRootPath } from '../favourites/names';
import { useSidecar } from '../sidecar/client';
import type { StatusAlert } from '../status/alerts';
import { dismissedOffline, useLibraryOperations, type RelocatedNotice, type RelocatedState } from './operations';
import { useLibraryPart } from './context';
import type { LibraryStatusApi } from './useLibraryStatus';

const files = (n: number) => (n === 1 ? '1 file' : n + ' files');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const WAIT = 'Waiting for the current scan to finish';
const small = 'rounded border border-velmo-border px-2 py-0.5 text-xs hover:bg-velmo-bg disabled:opacity-50';

interface Integrity {
  status?: string;
  recoverable?: number;
  reembed?: number;
  deferred_disabled?: number;
  repair_error?: string;
  attempts?: number;
  sig_missing?: number;
  pending_swap_unresolved?: boolean;
}

function Dismiss({ title, onClick }: { title: string; onClick(): void }) {
  return (
    <button type="button" className="ml-2 text-velmo-muted hover:text-velmo-text" title={title} aria-label="Dismiss" onClick={onClick}>
      ×
    </button>
  );
}

function InconsistencyBanner({ lib, integrity, onDismiss }: { lib: LibraryStatusApi; integrity: Integrity; onDismiss(): void }) {
  const sidecar = useSidecar();
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const indexing = lib.status?.is_ingesting === true;
  const R = num(integrity.recoverable);
  const E = num(integrity.reembed);
  const D = num(integrity.deferred_disabled);
  const repairing = integrity.status === 'repairing';
  const partial = D > 0 && R === 0 && E === 0;
  const act = async (fn: () => Promise<string | null>) => {
    if (busy) return;
    setBusy(true);
    try {
      setMessage(await fn());
    } finally {
      setBusy(false);
    }
  };
  const repair = () =>
    act(async () => {
      const r = await sidecar.repairIndex().catch((e) => ({ success: false, error: String(e) }));
      if (r.success) {
        await lib.refresh();
        return null;
      }
      return typeof r.error === 'string' && r.error ? r.error : 'Failed to start repair';
    });
  const cancel = () =>
    act(async () => {
      const r = await sidecar.stopIndexing().catch((e) => ({ success: false, error: String(e) }));
      if (r.success) {
        await lib.refresh();
        return null;
      }
      return typeof r.error === 'string' && r.error ? r.error : 'Failed to cancel repair';
    });
  let text: JSX.Element;
  if (repairing) {
    text = (
      <>
        Repairing search index… Cancelling before changes are applied leaves the index untouched.{' '}
        <button type="button" className={small} onClick={() => void cancel()}>
          {busy ? 'Cancelling…' : 'Cancel'}
        </button>
      </>
    );
  } else if (partial) {
    text = (
      <>
        Repair was partial: {files(D)} are in libraries you have disabled, so they were left alone - a re-scan could not rebuild them while the library is
        off. Enable those libraries, then repair again.
      </>
    );
  } else {
    text = (
      <>
        Search index inconsistency: {D > 0 ? files(D) + ' in disabled libraries were left alone (enable them and repair again to finish those); ' : ''}
        {E === 0
          ? files(R) + ' linked to the wrong audio. Repair re-links them from stored signatures - takes a few seconds, no re-scanning needed.'
          : files(R) +
            ' can be re-linked instantly; ' +
            files(E) +
            ' lost their index entries and will be re-scanned in the background after the re-link (re-scan time grows with that count).'}{' '}
        <button
          type="button"
          className={small}
          disabled={indexing}
          title={indexing ? WAIT : E === 0 ? 'Re-link from stored signatures (a few seconds)' : 'Re-link ' + files(R) + ', then re-scan ' + files(E) + ' in the background'}
          onClick={() => void repair()}
        >
          {busy ? 'Starting…' : 'Repair'}
        </button>
      </>
    );
  }
  const failure = message ?? (integrity.repair_error ? 'Last repair failed: ' + integrity.repair_error : null);
  return (
    <div className="flex items-start">
      <span className={`mr-1.5 mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full ${repairing ? 'animate-pulse bg-velmo-blue' : 'bg-velmo-orange'}`} />
      <div className="min-w-0 flex-1">
        {text}
        {!repairing && <Dismiss title="Dismiss for this session (returns next launch until repaired)" onClick={onDismiss} />}
        {failure && <p className="text-velmo-orange">{failure}</p>}
      </div>
    </div>
  );
}

function SkippedCheckBanner({ relocation, integrity, onDismiss }: { relocation: RelocatedState; integrity: Integrity; onDismiss(): void }) {
  const lib = useLibraryPart();
  const ops = useLibraryOperations(relocation);
  const indexing = lib.status?.is_ingesting === true;
  const [started, setStarted] = useState<'rescan' | 'reindex' | null>(null);
  const [starting, setStarting] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const A = num(integrity.attempts);
  const S = num(integrity.sig_missing);
  const unfinished = integrity.pending_swap_unresolved === true;
  const rescanSuffices = S > 0 && !unfinished;
  const done = started === 'reindex' || (started === 'rescan' && S === 0);
  const run = async (kind: 'rescan' | 'reindex') => {
    if (starting) return;
    setStarting(true);
    try {
      await ops.rescanLibraries(kind === 'reindex');
      setStarted(kind);
    } finally {
      setStarting(false);
      setConfirm(false);
    }
  };
  return (
    <div className="flex items-start">
      <span className="mr-1.5 mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full bg-velmo-orange" />
      <div className="min-w-0 flex-1">
        Index verification paused: Velmo started normally and skipped its index check, which crashed on the last {A === 1 ? 'launch' : A + ' launches'}. Your
        audio files are untouched and search works as usual; an index problem just would not be caught this session.{' '}
        {done
          ? started === 'rescan'
            ? 'Re-scan finished. The check runs again the next time Velmo starts.'
            : 'Re-index started. The check runs again the next time Velmo starts.'
          : rescanSuffices
            ? 'A routine library re-scan turns the check back on at the next launch.'
            : 'Re-indexing the library turns the check back on at the next launch.'}{' '}
        {!done &&
          (rescanSuffices ? (
            <button
              type="button"
              className={small}
              disabled={starting || indexing}
              title={indexing ? WAIT : 'Runs a normal library re-scan in the background; nothing is lost by waiting'}
              onClick={() => void run('rescan')}
            >
              {starting ? 'Starting…' : indexing ? 'Scanning…' : 'Re-scan library'}
            </button>
          ) : confirm ? (
            <span>
              Re-analyze every file? This can take a long time.{' '}
              <button type="button" className={small} onClick={() => void run('reindex')}>
                Yes
              </button>{' '}
              <button type="button" className={small} onClick={() => setConfirm(false)}>
                No
              </button>
            </span>
          ) : (
            <button
              type="button"
              className={small}
              disabled={starting || indexing}
              title={indexing ? WAIT : 'Clear the index and re-analyze every file (asks first)'}
              onClick={() => setConfirm(true)}
            >
              Re-index library…
            </button>
          ))}
        <Dismiss title="Dismiss for this session (returns next launch until resolved)" onClick={onDismiss} />
        {unfinished && <p>An earlier index rebuild was left unfinished. Search results may be wrong until the library is re-indexed.</p>}
      </div>
    </div>
  );
}

function OlderVersionBanner({ relocation, count, onDismiss }: { relocation: RelocatedState; count: number; onDismiss(): void }) {
  const lib = useLibraryPart();
  const ops = useLibraryOperations(relocation);
  const indexing = lib.status?.is_ingesting === true;
  const [starting, setStarting] = useState(false);
  return (
    <div className="flex items-start">
      <span className="mr-1.5 mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full bg-velmo-blue" />
      <div className="min-w-0 flex-1">
        Search index from an older version: {count.toLocaleString()} {count === 1 ? 'file was' : 'files were'} indexed before verification was added. Search
        will still work normally and new indexing is not required. The next library re-scan will update file verification.{' '}
        <button
          type="button"
          className={small}
          disabled={starting || indexing}
          title={indexing ? WAIT : 'Runs a normal library re-scan in the background'}
          onClick={async () => {
            setStarting(true);
            try {
              await ops.rescanLibraries(false);
            } finally {
              setStarting(false);
            }
          }}
        >
          {starting || indexing ? 'Scanning…' : 'Re-scan library'}
        </button>
        <Dismiss title="Dismiss for this session (returns next launch until the re-scan runs)" onClick={onDismiss} />
      </div>
    </div>
  );
}

export interface IndexHealthDeps extends RelocatedState {
  /** Clears the search once a repair ended (its results came from the index being repaired). */
  clearSearch(): void;
}

/** The index alerts for the status bar's list and the repair record for its progress slot. */
export function useIndexHealth(deps: IndexHealthDeps, lib: LibraryStatusApi): { alerts: StatusAlert[]; repair: StatusAlert | null } {
  const [dismissed, setDismissed] = useState({ inconsistency: false, skipped: false, older: false });
  const integrity = (lib.status?.index_integrity ?? null) as Integrity | null;
  const status = integrity?.status;
  const previous = useRef<string | undefined>(status);
  const depsRef = useRef(deps);
  depsRef.current = deps;
  useEffect(() => {
    if (previous.current === 'repairing' && status === 'ok') depsRef.current.clearSearch();
    previous.current = status;
  }, [status]);
  // The same alerts until the index, the dismissals, the library or the relocation notice change, so
  // the status bar is not drawn again for a search answer.
  const { relocated, setRelocated } = deps;
  return useMemo(() => {
    const ops = { relocated, setRelocated };
    const alerts: StatusAlert[] = [];
    let repair: StatusAlert | null = null;
    if (integrity) {
      const dismissInconsistency = () => setDismissed((d) => ({ ...d, inconsistency: true }));
      if (status === 'repairing' && !dismissed.inconsistency) {
        repair = { id: 'index-repair', summary: 'Repairing search index', priority: 0, detail: <InconsistencyBanner lib={lib} integrity={integrity} onDismiss={dismissInconsistency} /> };
      } else if (status === 'drift' && !dismissed.inconsistency) {
        alerts.push({ id: 'index-drift', summary: 'Search index inconsistency', priority: 12, detail: <InconsistencyBanner lib={lib} integrity={integrity} onDismiss={dismissInconsistency} /> });
      } else if (status === 'degraded' && !dismissed.skipped) {
        alerts.push({
          id: 'index-degraded',
          summary: 'Index verification paused',
          priority: 20,
          detail: <SkippedCheckBanner relocation={ops} integrity={integrity} onDismiss={() => setDismissed((d) => ({ ...d, skipped: true }))} />,
        });
      } else if (status === 'ok' && num(integrity.sig_missing) > 0 && !dismissed.older) {
        alerts.push({
          id: 'index-sig-missing',
          summary: 'Search index from an older version',
          priority: 60,
          detail: <OlderVersionBanner relocation={ops} count={num(integrity.sig_missing)} onDismiss={() => setDismissed((d) => ({ ...d, older: true }))} />,
        });
      }
    }
    return { alerts, repair };
  }, [integrity, status, dismissed, lib, relocated, setRelocated]);
}

// --- offline libraries ---------------------------------------------------------------------------------------

export function OfflineWarnings({ relocation }: { relocation: RelocatedState }) {
  const lib = useLibraryPart();
  const [, rerender] = useState(0);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [messages, setMessages] = useState<Record<string, string | null>>({});
  const ignored = new Set(lib.status?.ignored_roots ?? []);
  const indexing = lib.status?.is_ingesting === true;
  const roots = (lib.status?.offline_roots ?? []).filter((r) => !ignored.has(r) && !dismissedOffline.has(r));
  useEffect(() => {
    if (!menuFor) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        setMenuFor(null);
      }
    };
    const down = (e: MouseEvent) => {
      if (!(e.target as Element).closest?.('.velmo-offline-warning')) setMenuFor(null);
    };
    window.addEventListener('keydown', key, true);
    const t = setTimeout(() => document.addEventListener('mousedown', down), 0);
    return () => {
      clearTimeout(t);
      window.removeEventListener('keydown', key, true);
      document.removeEventListener('mousedown', down);
    };
  }, [menuFor]);
  const relocated = relocation.relocated ?? null;
  if (roots.length === 0 && !relocated) return null;
  const ops = useLibraryOperations(relocation);
  const sourcePaths = lib.pathDisplay.sourcePaths;
  const run = async (root: string, fn: () => Promise<string | null>) => {
    if (busy) return;
    setBusy(root);
    try {
      const m = await fn();
      setMessages((all) => ({ ...all, [root]: m }));
    } finally {
      setBusy(null);
    }
  };
  return (
    <div className="mx-2 mb-2 flex flex-col gap-1">
      {roots.map((root) => {
        const network = root.startsWith('\\\\') || root.startsWith('/Volumes/');
        const message = messages[root];
        return (
          <div key={root} className="velmo-offline-warning relative rounded border border-velmo-orange/40 p-1.5 text-xs">
            <span className="text-velmo-orange">{network ? 'Not mounted:' : 'Not found:'}</span>{' '}
            <span title={shownRootPath(root, sourcePaths)}>{libraryLabel(root, lib.paths, sourcePaths)}</span>
            <div className="mt-1 flex gap-1">
              <button
                type="button"
                className={small}
                title="Point this library at its new folder (keeps the index - no re-scan)"
                disabled={busy !== null || indexing}
                onClick={() => void run(root, () => ops.locateLibrary(root))}
              >
                {busy === root ? 'Working…' : 'Locate…'}
              </button>
              <button type="button" className={small} title="Stop warning about this library" onClick={() => setMenuFor(menuFor === root ? null : root)}>
                Ignore
              </button>
            </div>
            {menuFor === root && (
              <div className="absolute z-30 mt-1 rounded border border-velmo-border bg-velmo-surface py-1 shadow-lg" role="menu">
                <button
                  type="button"
                  role="menuitem"
                  className="block w-full px-3 py-1 text-left hover:bg-velmo-bg"
                  onClick={() => {
                    dismissedOffline.add(root);
                    setMenuFor(null);
                    rerender((n) => n + 1);
                  }}
                >
                  For this session <span className="text-velmo-muted">Warns again next launch</span>
                </button>
                <button
                  type="button"
                  role="menuitem"
                  className="block w-full px-3 py-1 text-left hover:bg-velmo-bg disabled:opacity-50"
                  disabled={busy !== null || indexing}
                  onClick={() => {
                    setMenuFor(null);
                    void ops.setLibraryIgnored(root, true);
                  }}
                >
                  Permanently <span className="text-velmo-muted">Undo via the library menu</span>
                </button>
              </div>
            )}
            {message && (
              <p className="mt-1 text-red-400">
                {message}{' '}
                {message.includes("doesn't look like") && (
                  <button type="button" className={small} onClick={() => void run(root, () => ops.forceRelocate(root))}>
                    Use that folder anyway
                  </button>
                )}
              </p>
            )}
          </div>
        );
      })}
      {relocated && <RelocatedNoticeBanner relocation={relocation} notice={relocated} />}
    </div>
  );
}

function RelocatedNoticeBanner({ relocation, notice }: { relocation: RelocatedState; notice: RelocatedNotice }) {
  const lib = useLibraryPart();
  const ops = useLibraryOperations(relocation);
  const indexing = lib.status?.is_ingesting === true;
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const sourcePaths = lib.pathDisplay.sourcePaths;
  const refresh = async () => {
    if (running) return;
    setRunning(true);
    setMessage(null);
    try {
      setMessage(await ops.refreshFingerprints());
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="velmo-relocated-notice rounded border border-velmo-blue/40 p-1.5 text-xs">
      <span className="text-velmo-blue">Relocated:</span>{' '}
      <span title={shownRootPath(notice.root, sourcePaths)}>{libraryLabel(notice.root, lib.paths, sourcePaths)}</span>
      <Dismiss title="Dismiss (the next re-scan will re-analyze changed files)" onClick={() => relocation.setRelocated?.(null)} />
      <p className="mt-1">
        {notice.changed} of {notice.checked} checked files have changed timestamps. If these are the same files, refresh their fingerprints now - otherwise the
        next re-scan re-analyzes the whole library.
      </p>
      <button
        type="button"
        className={`${small} mt-1`}
        disabled={indexing || running}
        title={indexing ? WAIT : 'Re-read the fingerprints in place - no re-analysis, no re-embedding'}
        onClick={() => void refresh()}
      >
        Refresh fingerprints
      </button>
      {message && <p className="mt-1 text-red-400">{message}</p>}
    </div>
  );
}
