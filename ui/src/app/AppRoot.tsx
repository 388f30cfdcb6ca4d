// The application root: creates the page-wide hooks in a fixed order, chooses the screen, lays out
// the main screen's regions and holds the state several regions share.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { ArrowLeft, ArrowRight, GearSix } from '@phosphor-icons/react';
import { hasBridge, invoke, listen } from '../bridge';
import { useSidecarKeepAlive } from '../sidecar/keepAlive';
import { modelsHealFaultAlert, StatusBar, useModelsHeal } from '../status/StatusBar';
import type { StatusAlert } from '../status/alerts';
import { StartupFaultScreen, useStartupFault } from '../startup/startupFault';
import { usePreferences } from '../prefs/preferences';
import { useUpdater } from '../update/useUpdater';
import { UpdateButton, UpdateDialog, UpdateDialogBoundary, UPDATE_APP_NAME } from '../update/UpdateDialog';
import { PreferencesDialog } from '../dialogs/PreferencesDialog';
import { ShortcutsDialog } from '../dialogs/ShortcutsDialog';
import { makePinchZoom, makeWheelZoom, useDensity } from '../density/density';
import { RowZoomControl } from '../density/RowZoomControl';
import { createKeyHandler, type KeyContext } from '../shortcuts/keyHandler';
import { shortcutLabelFor } from '../shortcuts/table';
import { registerRecoverySection, type PreviewSection } from '../recovery/sessionRecovery';
import { useSessionRestore } from '../recovery/useSessionRestore';
import { readStored, writeStored } from '../util/storage';
import { Toast, useToast } from './Toast';
import { fileDropPoint, pickAudioPath, pointInRect } from './fileDrop';
import type { AppHandles, AppShared, AppSlots, ResultRow } from './slots';
import { installedSlots } from './installedSlots';

export const APP_NAME = 'Velmo Search';

export interface RootConfig {
  pendingScrollTickMs: number;
  pendingScrollExpiryMs: number;
  scrollIdleMs: number;
  loadMoreWithinPx: number;
}

export const rootConfig: RootConfig = {
  pendingScrollTickMs: 100,
  pendingScrollExpiryMs: 30000,
  scrollIdleMs: 600,
  loadMoreWithinPx: 200,
};

const SIDEBAR_KEY = 'velmo-sidebar-width';

export function readSidebarWidth(): number {
  const raw = readStored(SIDEBAR_KEY);
  const n = raw === null ? NaN : Number(raw);
  return Number.isInteger(n) && n >= 120 && n <= 600 ? n : 220;
}

function useSidebarWidth() {
  const [width, setWidth] = useState(readSidebarWidth);
  const startDrag = useCallback(
    (e: React.PointerEvent<HTMLDivElement>) => {
      e.preventDefault();
      const startX = e.clientX;
      const startWidth = width;
      const target = e.currentTarget;
      try {
        target.setPointerCapture(e.pointerId);
      } catch {
        /* not capturable */
      }
      const prevCursor = document.body.style.cursor;
      const prevSelect = document.body.style.userSelect;
      document.body.style.cursor = 'col-resize';
      document.body.style.userSelect = 'none';
      const move = (ev: PointerEvent) => {
        const w = Math.max(120, Math.min(600, Math.round(startWidth + ev.clientX - startX)));
        setWidth(w);
        writeStored(SIDEBAR_KEY, String(w));
      };
      const end = () => {
        document.body.style.cursor = prevCursor;
        document.body.style.userSelect = prevSelect;
        target.removeEventListener('pointermove', move);
        target.removeEventListener('pointerup', end);
        target.removeEventListener('pointercancel', end);
      };
      target.addEventListener('pointermove', move);
      target.addEventListener('pointerup', end);
      target.addEventListener('pointercancel', end);
    },
    [width],
  );
  return { width, startDrag };
}

function Spinner() {
  return (
    <span
      className="inline-block h-5 w-5 animate-spin rounded-full border-2 border-velmo-border border-t-velmo-blue"
      aria-hidden="true"
    />
  );
}

const circle =
  'flex h-7 w-7 items-center justify-center rounded-full border border-velmo-border text-velmo-muted hover:text-velmo-text disabled:opacity-40 disabled:hover:text-velmo-muted';

export interface AppRootProps {
  slots?: AppSlots;
}

export function AppRoot({ slots = installedSlots }: AppRootProps) {
  // 1-10: the page-wide hooks, in this order.
  useSidecarKeepAlive();
  const library = slots.useLibrary();
  const healApi = useModelsHeal();
  const fault = useStartupFault();
  const prefs = usePreferences();
  const disabledRoots = library.status?.disabled_roots ?? [];
  const search = slots.useSearch({
    disabledRoots,
    scopeInHistory: prefs.values.scopeInHistory,
    sidecarReady: library.sidecarReady,
    libraryPaths: library.paths,
  });
  const isIngesting = library.status?.is_ingesting === true;
  const libraryEmpty =
    library.paths.length === 0 && library.status !== null && (library.status.file_count ?? 0) === 0 && !isIngesting;
  const updater = useUpdater(library.sidecarReady && !libraryEmpty);
  const { density, stepDensity } = useDensity();

  // Shared state.
  const [selectedFile, setSelectedFile] = useState<ResultRow | null>(null);
  const [peekFile, setPeekFile] = useState<ResultRow | null>(null);
  const [restorePreview, setRestorePreview] = useState<PreviewSection | null>(null);
  const [restoredSelection, setRestoredSelection] = useState<number | null>(null);
  const [autoPlay, setAutoPlay] = useState(true);
  const [auditionedIds, setAuditionedIds] = useState<Set<number>>(() => new Set());
  const [multiSelection, setMultiSelection] = useState<Set<number>>(() => new Set());
  const [playing, setPlaying] = useState(false);
  const [transferProgress, setTransferProgress] = useState<{ done: number; total: number } | null>(null);
  const [focusedIndex, setFocusedIndex] = useState<number | null>(null);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [preferencesOpen, setPreferencesOpen] = useState(false);
  const [libraryPanelOpen, setLibraryPanelOpen] = useState(false);
  const modeRef = useRef<'search' | 'builder'>('search');
  const { toast, notify } = useToast();
  const sidebar = useSidebarWidth();

  const handles = useRef<AppHandles>({ preview: {}, transfer: {} });
  const searchInputRef = useRef<HTMLInputElement>(null);
  const dropZoneRef = useRef<HTMLElement>(null);
  const resultsScrollRef = useRef<HTMLDivElement>(null);

  const select = useCallback((file: ResultRow | null, auto = true) => {
    setPeekFile(null);
    setAutoPlay(auto);
    setSelectedFile(file);
    setFocusedIndex(null);
  }, []);

  const holdRef = useRef<{ selected: ResultRow | null; peek: ResultRow | null }>({ selected: null, peek: null });
  holdRef.current = { selected: selectedFile, peek: peekFile };
  const startHold = useCallback((file: ResultRow) => {
    const { selected, peek } = holdRef.current;
    if (file.id === selected?.id || file.id === peek?.id) return;
    setPeekFile(file);
    if (!selected) {
      setSelectedFile(file);
      setAutoPlay(false);
    }
  }, []);
  const endHold = useCallback(
    (commit: boolean) => {
      const peek = holdRef.current.peek;
      setPeekFile(null);
      if (commit && peek) select(peek, true);
    },
    [select],
  );

  const app: AppShared = {
    search,
    library,
    prefs,
    density,
    stepDensity,
    selectedFile,
    peekFile,
    select,
    startHold,
    endHold,
    autoPlay,
    restorePreview,
    restoredSelection,
    auditionedIds,
    setAuditionedIds,
    multiSelection,
    setMultiSelection,
    focusedIndex,
    setFocusedIndex,
    playing,
    setPlaying,
    transferProgress,
    setTransferProgress,
    notify,
    handles,
    searchInputRef,
    dropZoneRef,
    resultsScrollRef,
  };
  const appRef = useRef(app);
  appRef.current = app;

  const extraAlerts = slots.useExtraAlerts(app);

  // Session recovery: the sections this root owns.
  useEffect(() => {
    const offSearch = registerRecoverySection('search', () => appRef.current.search.captureRecoveryState());
    const offApp = registerRecoverySection('app', () => {
      const a = appRef.current;
      return {
        selectedFile: a.selectedFile,
        auditionedIds: [...a.auditionedIds],
        mode: modeRef.current,
        resultsScrollTop: a.resultsScrollRef.current?.scrollTop ?? 0,
      };
    });
    return () => {
      offSearch();
      offApp();
    };
  }, []);

  // Pending scroll from a restore.
  const pendingScroll = useRef<{ top: number; generation: number; expiry: number } | null>(null);
  const [scrollTick, setScrollTick] = useState(0);
  const checkPendingScroll = useCallback((): 'waiting' | 'done' | 'expired' | 'none' => {
    const p = pendingScroll.current;
    if (!p) return 'none';
    if (Date.now() > p.expiry) {
      pendingScroll.current = null;
      return 'expired';
    }
    const region = resultsScrollRef.current;
    const max = region ? region.scrollHeight - region.clientHeight : 0;
    if (appRef.current.search.resultsGeneration > p.generation && region && max > 0) {
      region.scrollTop = Math.min(p.top, max);
      pendingScroll.current = null;
      return 'done';
    }
    return 'waiting';
  }, []);
  useEffect(() => {
    if (!pendingScroll.current) return;
    const t = setInterval(() => {
      if (checkPendingScroll() !== 'waiting') clearInterval(t);
    }, rootConfig.pendingScrollTickMs);
    return () => clearInterval(t);
  }, [scrollTick, checkPendingScroll]);

  const skipHeardClear = useRef(false);
  const ready = library.sidecarReady && fault === null && !libraryEmpty;
  useSessionRestore({
    ready,
    restoreSearch: (section) => appRef.current.search.restoreRecoveryState(section),
    applyPlan: (plan) => {
      if (plan.heardIds.length) {
        setAuditionedIds(new Set(plan.heardIds));
        skipHeardClear.current = true;
      }
      if (plan.mode) modeRef.current = plan.mode;
      if (plan.selectedFile) {
        setSelectedFile(plan.selectedFile);
        setAutoPlay(false);
        setRestoredSelection(plan.selectedFile.id);
        if (plan.preview) setRestorePreview(plan.preview);
      }
      if (plan.scrollTop !== null) {
        pendingScroll.current = {
          top: plan.scrollTop,
          generation: appRef.current.search.resultsGeneration,
          expiry: Date.now() + rootConfig.pendingScrollExpiryMs,
        };
        setScrollTick((n) => n + 1);
      }
      return plan.scrollTop;
    },
    notify,
  });

  // A new query or a new audio example starts a new heard set (narrowing, locking or refetching
  // the same search keeps it), except once right after a restore brought one back.
  const lastHeardKey = useRef({ query: search.query, audio: search.audioFileName });
  useEffect(() => {
    const prev = lastHeardKey.current;
    if (prev.query === search.query && prev.audio === search.audioFileName) return;
    lastHeardKey.current = { query: search.query, audio: search.audioFileName };
    if (skipHeardClear.current) skipHeardClear.current = false;
    else setAuditionedIds((ids) => (ids.size ? new Set() : ids));
  }, [search.query, search.audioFileName]);

  // A new result set: the pending scroll may claim it; otherwise focus is cleared and, by
  // preference, the list returns to the top.
  const lastGeneration = useRef(search.resultsGeneration);
  useEffect(() => {
    if (search.resultsGeneration === lastGeneration.current) return;
    lastGeneration.current = search.resultsGeneration;
    if (pendingScroll.current && checkPendingScroll() === 'done') return;
    if (appRef.current.prefs.values.resultsScrollToTop) {
      setFocusedIndex(null);
      if (resultsScrollRef.current) resultsScrollRef.current.scrollTop = 0;
    }
  }, [search.resultsGeneration, checkPendingScroll]);

  // The focused row survives a change of the results only while it is still the same file.
  const focusedId = useRef<number | null>(null);
  useEffect(() => {
    focusedId.current = focusedIndex === null ? null : (appRef.current.search.results[focusedIndex]?.id ?? null);
  }, [focusedIndex]);
  useEffect(() => {
    const index = appRef.current.focusedIndex;
    if (index === null) return;
    if (search.results[index]?.id !== focusedId.current) {
      setFocusedIndex(null);
      focusedId.current = null;
    }
  }, [search.results]);

  // Other wiring.
  useEffect(() => {
    document.body.classList.toggle('velmo-transfer-baking', transferProgress !== null);
    return () => document.body.classList.remove('velmo-transfer-baking');
  }, [transferProgress]);

  useEffect(() => {
    if (!hasBridge()) return;
    invoke('native_audio_surround_pref', { enabled: prefs.values.surroundMonitoring }).catch(() => {});
  }, [prefs.values.surroundMonitoring]);

  useEffect(() => {
    if (library.modelReady) search.clearAudioEngineWarming();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [library.modelReady]);

  const lastCount = useRef<number | null>(null);
  const lastIngesting = useRef(false);
  useEffect(() => {
    const count = library.status?.file_count ?? null;
    const rose = lastCount.current === 0 && count !== null && count > 0;
    const ended = lastIngesting.current && !isIngesting;
    lastCount.current = count;
    lastIngesting.current = isIngesting;
    if ((rose || ended) && !appRef.current.search.isSearching) appRef.current.search.refreshBrowseInBackground();
  }, [library.status?.file_count, isIngesting]);

  const shownVersions = useRef(new Set<string>());
  useEffect(() => {
    const { phase, version } = updater.state;
    if (phase === 'available' && version && !shownVersions.current.has(version)) {
      shownVersions.current.add(version);
      setUpdateOpen(true);
    }
  }, [updater.state]);

  // Files dropped on the window: never navigate; an audio file on the search box searches by example.
  useEffect(() => {
    let lastPoint: { x: number; y: number } | null = null;
    const prevent = (e: DragEvent) => {
      e.preventDefault();
      lastPoint = { x: e.clientX, y: e.clientY };
    };
    document.addEventListener('dragover', prevent);
    document.addEventListener('drop', prevent);
    let off: (() => void) | null = null;
    let live = true;
    if (hasBridge()) {
      void listen('window:file-drop', (payload) => {
        const path = pickAudioPath(payload);
        if (!path) return;
        const point = fileDropPoint(payload, window.devicePixelRatio) ?? lastPoint;
        const zone = dropZoneRef.current?.getBoundingClientRect();
        if (!point || !zone || !pointInRect(point, zone)) return;
        const a = appRef.current;
        if (!a.library.modelReady) a.search.blockAudioSearchWhileWarming();
        else a.search.searchAudioPath(path);
      }).then((u) => {
        if (live) off = u;
        else u();
      });
    }
    return () => {
      live = false;
      off?.();
      document.removeEventListener('dragover', prevent);
      document.removeEventListener('drop', prevent);
    };
  }, []);

  // The global key handler.
  const keyCtx = useRef<KeyContext | null>(null);
  keyCtx.current = {
    app,
    dialogsOpen: { shortcuts: shortcutsOpen, update: updateOpen, preferences: preferencesOpen },
    toggleShortcuts: () => setShortcutsOpen((o) => !o),
    togglePreferences: () => setPreferencesOpen((o) => !o),
    holdActive: peekFile !== null,
    startHold,
    endHold,
  };
  useEffect(() => {
    const handler = createKeyHandler(() => keyCtx.current as KeyContext);
    document.addEventListener('keydown', handler.onKeyDown);
    document.addEventListener('keyup', handler.onKeyUp);
    return () => {
      document.removeEventListener('keydown', handler.onKeyDown);
      document.removeEventListener('keyup', handler.onKeyUp);
    };
  }, []);

  // Status alerts: the index and playback alerts of other parts, then the models-heal fault.
  const alerts: StatusAlert[] = useMemo(() => {
    const list = [...extraAlerts];
    const healFault = modelsHealFaultAlert(healApi.heal, healApi.retry);
    if (healFault) {
      const sigIndex = list.findIndex((a) => a.id === 'index-sig-missing');
      if (sigIndex >= 0) list.splice(sigIndex, 0, healFault);
      else list.push(healFault);
    }
    return list;
  }, [extraAlerts, healApi.heal, healApi.retry]);

  const onUpdateClick = async () => {
    const { phase, errorAfterPrepare } = updater.state;
    if (['available', 'downloading', 'ready', 'installing'].includes(phase) || (phase === 'error' && errorAfterPrepare)) {
      setUpdateOpen(true);
      return;
    }
    const answer = await updater.checkNow();
    if (answer === 'upToDate') {
      updater.dismiss();
      notify(`${APP_NAME} is currently up to date`, true);
    } else setUpdateOpen(true);
  };

  // Screen choice.
  let screen: JSX.Element;
  if (fault) {
    screen = <StartupFaultScreen fault={fault} appName={APP_NAME} />;
  } else if (library.sidecarReady && libraryEmpty) {
    screen = <slots.FirstRunScreen app={app} />;
  } else if (library.sidecarReady) {
    screen = (
      <MainScreen
        app={app}
        slots={slots}
        sidebarWidth={sidebar.width}
        onSidebarDrag={sidebar.startDrag}
        statusBar={
          <StatusBar
            isIngesting={isIngesting}
            isStopping={false}
            progress={library.status?.progress ?? null}
            onIngestClick={() => setLibraryPanelOpen((o) => !o)}
            repair={null}
            removal={library.removal}
            heal={healApi.heal}
            onCancelHeal={() => void healApi.cancel()}
            sidecarReady={library.sidecarReady}
            modelReady={library.modelReady}
            alerts={alerts}
          />
        }
        headerControls={
          <>
            <button
              type="button"
              className={circle}
              title="Back — previous search (Ctrl+[)"
              aria-label="Back to previous search"
              disabled={!search.canGoBack}
              onClick={() => search.goBack()}
            >
              <ArrowLeft size={14} />
            </button>
            <button
              type="button"
              className={circle}
              title="Forward — next search (Ctrl+])"
              aria-label="Forward to next search"
              disabled={!search.canGoForward}
              onClick={() => search.goForward()}
            >
              <ArrowRight size={14} />
            </button>
            <UpdateButton state={updater.state} onClick={() => void onUpdateClick()} />
            <button type="button" className={circle} title="Keyboard shortcuts (?)" onClick={() => setShortcutsOpen(true)}>
              ?
            </button>
            <button
              type="button"
              className={circle}
              title={`Preferences (${shortcutLabelFor('togglePreferences')})`}
              aria-label="Preferences"
              onClick={() => setPreferencesOpen(true)}
            >
              <GearSix size={14} />
            </button>
            <slots.LibraryPanelTrigger app={app} />
          </>
        }
      />
    );
  } else {
    screen = (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-velmo-muted">
        <Spinner />
        <p>Starting Velmo Search...</p>
      </div>
    );
  }

  const mainShown = !fault && library.sidecarReady && !libraryEmpty;
  return (
    <>
      {screen}
      {mainShown && (
        <>
          <slots.LibraryPanel app={app} open={libraryPanelOpen} onClose={() => setLibraryPanelOpen(false)} />
          {preferencesOpen && (
            <PreferencesDialog values={prefs.values} onToggle={prefs.togglePreference} onClose={() => setPreferencesOpen(false)} />
          )}
          {shortcutsOpen && <ShortcutsDialog onClose={() => setShortcutsOpen(false)} />}
          {updateOpen && (
            <UpdateDialogBoundary onFailure={() => setUpdateOpen(false)}>
              <UpdateDialog updater={updater} isIngesting={isIngesting} onClose={() => setUpdateOpen(false)} />
            </UpdateDialogBoundary>
          )}
        </>
      )}
      {!fault && <Toast toast={toast} />}
    </>
  );
}

export { UPDATE_APP_NAME };

interface MainScreenProps {
  app: AppShared;
  slots: AppSlots;
  sidebarWidth: number;
  onSidebarDrag: (e: React.PointerEvent<HTMLDivElement>) => void;
  statusBar: JSX.Element;
  headerControls: JSX.Element;
}

function MainScreen({ app, slots, sidebarWidth, onSidebarDrag, statusBar, headerControls }: MainScreenProps) {
  return (
    <div className="velmo-main flex h-full flex-col">
      <header className="velmo-app-header relative min-h-[85px] border-b border-velmo-border px-4 pb-8 pt-3">
        <div className="flex items-baseline gap-2">
          <h1 className="velmo-app-title font-display text-2xl leading-none">Velmo Search v1.0.0</h1>
          <span className="velmo-app-sub text-xs text-velmo-muted">by Korvane</span>
        </div>
        <div className="mt-2 flex items-center gap-2">{headerControls}</div>
        <div className="pointer-events-none absolute bottom-1 left-4 right-4 [&_[title]]:pointer-events-auto [&_button]:pointer-events-auto [&_[role=dialog]]:pointer-events-auto">
          {statusBar}
        </div>
      </header>
      <div className="flex min-h-0 flex-1">
        <aside className="velmo-sidebar min-h-0 shrink-0 overflow-y-auto" style={{ width: sidebarWidth }}>
          <slots.Sidebar app={app} />
        </aside>
        <div
          className="velmo-sidebar-handle w-1 shrink-0 cursor-col-resize bg-velmo-border"
          title="Drag to resize"
          onPointerDown={onSidebarDrag}
        />
        <main className="flex min-w-0 flex-1 flex-col">
          <div className="border-b border-velmo-border">
            <slots.SearchBar app={app} />
          </div>
          <ResultsRegion app={app} slots={slots} />
        </main>
      </div>
      {app.selectedFile && <slots.PreviewPanel app={app} />}
    </div>
  );
}

function ResultsRegion({ app, slots }: { app: AppShared; slots: AppSlots }) {
  const { search } = app;
  const ref = app.resultsScrollRef as RefObject<HTMLDivElement>;
  const [hot, setHot] = useState(false);
  const [scrolling, setScrolling] = useState(false);
  const appRef = useRef(app);
  appRef.current = app;

  // Ctrl + wheel and pinch change the row density; the listeners move with the region element.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onWheel = makeWheelZoom((d) => appRef.current.stepDensity(d));
    const pinch = makePinchZoom((d) => appRef.current.stepDensity(d));
    let idle: ReturnType<typeof setTimeout> | null = null;
    const onScroll = () => {
      setScrolling(true);
      if (idle !== null) clearTimeout(idle);
      idle = setTimeout(() => setScrolling(false), rootConfig.scrollIdleMs);
      const a = appRef.current;
      if (!a.search.isSearching && el.scrollHeight - el.scrollTop - el.clientHeight <= rootConfig.loadMoreWithinPx) {
        if (a.search.hasMore && !a.search.loading) a.search.loadMore();
      }
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    el.addEventListener('gesturestart', pinch.start as EventListener);
    el.addEventListener('gesturechange', pinch.change as EventListener);
    el.addEventListener('gestureend', pinch.end);
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      if (idle !== null) clearTimeout(idle);
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('gesturestart', pinch.start as EventListener);
      el.removeEventListener('gesturechange', pinch.change as EventListener);
      el.removeEventListener('gestureend', pinch.end);
      el.removeEventListener('scroll', onScroll);
    };
  }, [ref]);

  const rows = search.results;
  const inScope = search.scopeLabel ? ` in ${search.scopeLabel}` : '';
  let empty: JSX.Element | null = null;
  if (rows.length === 0 && !search.loading) {
    if (search.filtersActive) {
      empty = (
        <div className="flex flex-col items-center gap-2">
          <p>
            No {search.isSearching ? 'results' : 'files'} match the current filters{inScope}.
          </p>
          <button type="button" className="rounded border border-velmo-border px-2 py-1 text-xs" onClick={() => search.clearFilters()}>
            Clear filters
          </button>
        </div>
      );
    } else if (search.isSearching) {
      empty = (
        <div className="flex flex-col items-center gap-2">
          <p>No results found{inScope}.</p>
          {search.query !== '' && search.alpha < 1 && (
            <button type="button" className="rounded border border-velmo-border px-2 py-1 text-xs" onClick={() => search.setAlpha(1)}>
              Try sonic search
            </button>
          )}
        </div>
      );
    } else if (search.favoritesScope) {
      empty = <p>No favorites yet — star sounds to collect them here.</p>;
    } else if (search.scoped) {
      empty = <p>No files in this location.</p>;
    } else {
      empty = <p>No files indexed yet.</p>;
    }
  }

  let footer: JSX.Element | null = null;
  if (search.isSearching && rows.length > 0) {
    footer = (
      <div className="mt-3 flex items-center justify-between text-xs text-velmo-muted">
        <span>
          {rows.length} results{inScope}
        </span>
        {search.hasMore && (
          <button
            type="button"
            className="rounded border border-velmo-border px-2 py-1"
            disabled={search.loading}
            onClick={() => search.loadMore()}
          >
            {search.loading ? 'Loading...' : 'Load More'}
          </button>
        )}
      </div>
    );
  } else if (!search.isSearching && rows.length > 0 && rows.length < search.browseTotal) {
    footer = (
      <p className="mt-3 text-xs text-velmo-muted">
        Showing {rows.length.toLocaleString()} of {search.browseTotal.toLocaleString()} files
      </p>
    );
  }

  return (
    <div
      className="relative min-h-0 flex-1"
      onMouseEnter={() => setHot(true)}
      onMouseLeave={() => setHot(false)}
    >
      <RowZoomControl density={app.density} onStepDensity={app.stepDensity} regionHot={hot && !scrolling} />
      <div ref={ref} className="velmo-results-scroll h-full overflow-y-auto p-4" data-density={app.density}>
        {empty && <div className="velmo-results-empty flex h-full items-center justify-center text-sm text-velmo-muted">{empty}</div>}
        <slots.ResultsList app={app} />
        {footer}
      </div>
    </div>
  );
}
