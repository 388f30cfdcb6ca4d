// The application root: creates the page-wide hooks in a fixed order, holds the state several
// regions share, wires the window-wide listeners and chooses the screen. What each screen and layer
// draws lives beside it (MainScreen, ResultsRegion, AppDialogs).
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useBridge, type Bridge } from '../bridge';
import type { SidecarClient } from '../sidecar/client';
import { useSidecarKeepAlive } from '../sidecar/keepAlive';
import { sendSurroundPreference } from '../audio/nativeClient';
import { createPageServices, PageServicesProvider } from './pageServices';
import type { WebLogger } from '../diagnostics/webLogger';
import { PreviewContext, type PreviewSources } from '../audio/previewContext';
import { LibraryContext, type LibraryPart } from '../library/context';
import { SearchContext, SearchNowContext, SearchScopeContext, type SearchPart } from '../search/context';
import { TransferContext, useTransfers, type TransferPart } from '../transfer/useTransfers';
import { progressLine, progressParts, type LibraryApi } from '../library/useLibraryStatus';
import { useIndexHealth } from '../library/indexHealth';
import { modelsHealFaultAlert, StatusBar, useModelsHeal, type StatusBarProps } from '../status/StatusBar';
import type { StatusAlert } from '../status/alerts';
import { StartupFaultScreen, useStartupFault } from '../startup/startupFault';
import { PreferencesContext, usePreferences, type PreferencesApi } from '../prefs/preferences';
import { useUpdater } from '../update/useUpdater';
import { UPDATE_APP_NAME } from '../update/UpdateDialog';
import { useDensity } from '../density/density';
import { createKeyHandler, type KeyContext } from '../shortcuts/keyHandler';
import { NotifyContext, Toast, useToast, type Notify } from './Toast';
import { AppDialogs, closedDialogs, type DialogFlags, type DialogName } from './AppDialogs';
import { HeaderControls, MainScreen, StartingScreen } from './MainScreen';
import { APP_NAME, rootConfig } from './rootConfig';
import type { RelocatedNotice } from '../library/operations';
import { createPageCommands, PageCommandsContext, type PageCommands } from './pageCommands';
import type { AppSlots } from './slots';
import { installedSlots } from './installedSlots';
import { SelectionContext, useSelection, type SelectionPart } from './useSelection';
import { useSessionWiring } from './useSessionWiring';
import { useSidebarWidth } from './useSidebarWidth';
import { useWindowFileDrop } from './useWindowFileDrop';

export { APP_NAME, rootConfig, type RootConfig } from './rootConfig';
export { readSidebarWidth } from './useSidebarWidth';
export { UPDATE_APP_NAME };

/**
 * Whether the first-run screen stays in front after a newcomer set up a library: it shows the first
 * scan's progress and log, then "files ready" for a moment, before the main screen takes over.
 */
function useNewcomer(library: LibraryApi, libraryEmpty: boolean, isIngesting: boolean): boolean {
  const [newcomer, setNewcomer] = useState(false);
  const sawScan = useRef(false);
  if (libraryEmpty && !newcomer) setNewcomer(true);
  if (newcomer && isIngesting) sawScan.current = true;
  const files = library.status?.file_count ?? 0;
  const done = newcomer && !libraryEmpty && !isIngesting && (files > 0 || sawScan.current);
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => {
      sawScan.current = false;
      setNewcomer(false);
    }, rootConfig.firstRunReadyMs);
    return () => clearTimeout(t);
  }, [done]);
  return newcomer;
}

const statusProgressText: NonNullable<StatusBarProps['progressText']> = (p) => ({ ...progressParts(p), line: progressLine(p) });

export interface AppRootProps {
  slots?: AppSlots;
  /** The page's bridge to the back end, made by bootstrap before the root. */
  bridge: Bridge;
  /** The page's logger, made by bootstrap before the root (a fresh one when none is given). */
  logger?: WebLogger;
  /** The page's sidecar client (one on the bridge when none is given). */
  sidecar?: SidecarClient;
}

/** The page: it creates the page-wide services once and hands them down to the main screen. */
export function AppRoot({ slots = installedSlots, bridge, logger, sidecar }: AppRootProps) {
  const [services] = useState(() => createPageServices({ bridge, logger, sidecar }));
  return (
    <PageServicesProvider services={services}>
      <RootScreens slots={slots} />
    </PageServicesProvider>
  );
}

function RootScreens({ slots }: { slots: AppSlots }) {
  // 1-10: the page-wide hooks, in this order.
  useSidecarKeepAlive();
  const bridge = useBridge();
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
    pathDisplay: library.pathDisplay,
  });
  const searchNow = useRef<SearchPart | null>(null);
  searchNow.current = search;
  const { audition, registry, unavailableSources, favorites } = search;
  const previewSources = useMemo(
    () => ({ audition, registry, unavailableSources, favorites }),
    [audition, registry, unavailableSources, favorites],
  );
  const isIngesting = library.status?.is_ingesting === true;
  // Nothing is known about the library until its first status arrived: no screen is chosen before.
  const statusKnown = library.status !== null;
  const libraryEmpty =
    library.paths.length === 0 && statusKnown && (library.status?.file_count ?? 0) === 0 && !isIngesting;
  const newcomer = useNewcomer(library, libraryEmpty, isIngesting);
  const firstRunShown = library.sidecarReady && (libraryEmpty || newcomer);
  const mainReady = library.sidecarReady && statusKnown && !firstRunShown;
  const updater = useUpdater(mainReady);
  const { density, stepDensity } = useDensity();

  // Shared state.
  const [relocated, setRelocated] = useState<RelocatedNotice | null>(null);
  const [stopping, setStopping] = useState(false);
  const [dialogs, setDialogs] = useState<DialogFlags>(closedDialogs);
  const openDialog = useCallback((name: DialogName) => setDialogs((d) => ({ ...d, [name]: true })), []);
  const closeDialog = useCallback((name: DialogName) => setDialogs((d) => ({ ...d, [name]: false })), []);
  const toggleDialog = useCallback((name: DialogName) => setDialogs((d) => ({ ...d, [name]: !d[name] })), []);
  const toggleLibraryPanel = useCallback(() => toggleDialog('libraryPanel'), [toggleDialog]);
  const openShortcuts = useCallback(() => openDialog('shortcuts'), [openDialog]);
  const openPreferences = useCallback(() => openDialog('preferences'), [openDialog]);
  const modeRef = useRef<'search' | 'builder'>('search');
  const { toast, notify } = useToast();
  const sidebar = useSidebarWidth();

  const [commands] = useState(createPageCommands);
  const searchInputRef = useRef<HTMLInputElement>(null);
  const dropZoneRef = useRef<HTMLElement>(null);
  const resultsScrollRef = useRef<HTMLDivElement>(null);

  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const selection = useSelection({
    preview: commands.preview,
    resetPitchRateOnSelect: () => prefsRef.current.values.resetPitchRateOnSelect,
  });

  const transfers = useTransfers({ multiSelection: selection.multiSelection, search, prefs, notify });

  const playbackAlerts = slots.useExtraAlerts();
  const indexHealth = useIndexHealth({ relocated, setRelocated, clearSearch: search.clearSearch }, library);
  const extraAlerts = useMemo(() => [...indexHealth.alerts, ...playbackAlerts], [indexHealth.alerts, playbackAlerts]);

  const ready = mainReady && fault === null;
  useSessionWiring({ search, selection, prefs, notify, resultsScrollRef, ready, modeRef });
  useWindowFileDrop({ search, library, dropZoneRef });

  // Other wiring.
  useEffect(() => {
    document.body.classList.toggle('velmo-transfer-baking', transfers.progress !== null);
    return () => document.body.classList.remove('velmo-transfer-baking');
  }, [transfers.progress]);

  useEffect(() => {
    if (!bridge.present) return;
    sendSurroundPreference(bridge, prefs.values.surroundMonitoring);
  }, [bridge, prefs.values.surroundMonitoring]);

  useEffect(() => {
    if (library.modelReady) searchNow.current?.clearAudioEngineWarming();
  }, [library.modelReady]);

  const lastCount = useRef<number | null>(null);
  const lastIngesting = useRef(false);
  useEffect(() => {
    const count = library.status?.file_count ?? null;
    const rose = lastCount.current === 0 && count !== null && count > 0;
    const ended = lastIngesting.current && !isIngesting;
    lastCount.current = count;
    lastIngesting.current = isIngesting;
    if (ended) setStopping(false);
    const now = searchNow.current;
    if ((rose || ended) && now && !now.isSearching) now.refreshBrowseInBackground();
  }, [library.status?.file_count, isIngesting]);

  // "All files up to date" only after a scan that went through: not one the user stopped, nor one
  // cut short (its log does not end with the sidecar's completion line).
  const stopAsked = useRef(false);
  if (stopping) stopAsked.current = true;
  else if (isIngesting && !lastIngesting.current) stopAsked.current = false;
  const log = library.status?.log;
  const lastLine = Array.isArray(log) && log.length > 0 ? String(log[log.length - 1]) : '';
  const scanCompleted = !stopAsked.current && lastLine.includes('Ingestion complete');

  const shownVersions = useRef(new Set<string>());
  useEffect(() => {
    const { phase, version } = updater.state;
    if (phase === 'available' && version && !shownVersions.current.has(version)) {
      shownVersions.current.add(version);
      openDialog('update');
    }
  }, [updater.state, openDialog]);

  // The global key handler.
  const keyCtx = useRef<KeyContext | null>(null);
  keyCtx.current = {
    ...selection,
    search,
    library,
    prefs,
    commands,
    transfers: transfers.commands,
    notify,
    searchInputRef,
    stepDensity,
    dialogsOpen: { shortcuts: dialogs.shortcuts, update: dialogs.update, preferences: dialogs.preferences },
    toggleShortcuts: () => toggleDialog('shortcuts'),
    togglePreferences: () => toggleDialog('preferences'),
    holdActive: selection.peekFile !== null,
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

  // The header's and the status bar's handlers keep their identity, so neither is drawn again for a
  // search answer; they read the updater and the heal state as they are when clicked.
  const updaterRef = useRef(updater);
  updaterRef.current = updater;
  const onUpdateClick = useCallback(() => {
    void (async () => {
      const u = updaterRef.current;
      const { phase, errorAfterPrepare } = u.state;
      if (['available', 'downloading', 'ready', 'installing'].includes(phase) || (phase === 'error' && errorAfterPrepare)) {
        openDialog('update');
        return;
      }
      const answer = await u.checkNow();
      if (answer === 'upToDate') {
        updaterRef.current.dismiss();
        notify(`${APP_NAME} is currently up to date`, true);
      } else openDialog('update');
    })();
  }, [openDialog, notify]);
  const cancelHeal = healApi.cancel;
  const onCancelHeal = useCallback(() => void cancelHeal(), [cancelHeal]);

  const statusBar = (
    <StatusBar
      isIngesting={isIngesting}
      isStopping={stopping}
      scanCompleted={scanCompleted}
      progress={library.status?.progress ?? null}
      onIngestClick={toggleLibraryPanel}
      repair={indexHealth.repair}
      removal={library.removal}
      heal={healApi.heal}
      onCancelHeal={onCancelHeal}
      sidecarReady={library.sidecarReady}
      modelReady={library.modelReady}
      alerts={alerts}
      progressText={statusProgressText}
    />
  );

  // Screen choice.
  const mainShown = !fault && mainReady;
  let screen: JSX.Element;
  if (fault) {
    screen = <StartupFaultScreen fault={fault} appName={APP_NAME} />;
  } else if (firstRunShown) {
    // Removing the last library leads here; its notice stays in view in a status bar of its own.
    screen = library.removal ? (
      <div className="flex h-full flex-col">
        <div className="min-h-0 flex-1">
          <slots.FirstRunScreen />
        </div>
        <div className="velmo-first-run-status border-t border-velmo-border px-4 py-1">{statusBar}</div>
      </div>
    ) : (
      <slots.FirstRunScreen />
    );
  } else if (mainShown) {
    screen = (
      <MainScreen
        slots={slots}
        relocated={relocated}
        setRelocated={setRelocated}
        searchInputRef={searchInputRef}
        dropZoneRef={dropZoneRef}
        resultsScrollRef={resultsScrollRef}
        density={density}
        stepDensity={stepDensity}
        sidebarWidth={sidebar.width}
        onSidebarDrag={sidebar.startDrag}
        statusBar={statusBar}
        headerControls={
          <HeaderControls
            canGoBack={search.canGoBack}
            canGoForward={search.canGoForward}
            goBack={search.goBack}
            goForward={search.goForward}
            LibraryPanelTrigger={slots.LibraryPanelTrigger}
            toggleLibraryPanel={toggleLibraryPanel}
            updaterState={updater.state}
            onUpdateClick={onUpdateClick}
            onOpenShortcuts={openShortcuts}
            onOpenPreferences={openPreferences}
          />
        }
      />
    );
  } else {
    screen = <StartingScreen />;
  }

  return (
    <RootProviders
      library={library}
      search={search}
      searchNow={searchNow}
      previewSources={previewSources}
      prefs={prefs}
      notify={notify}
      commands={commands}
      selection={selection}
      transfers={transfers}
    >
      {screen}
      {mainShown && (
        <AppDialogs
          slots={slots}
          prefs={prefs}
          relocated={relocated}
          setRelocated={setRelocated}
          stopping={stopping}
          setStopping={setStopping}
          open={dialogs}
          close={closeDialog}
          updater={updater}
          isIngesting={isIngesting}
        />
      )}
      {!fault && <Toast toast={toast} />}
    </RootProviders>
  );
}

interface RootProvidersProps {
  library: LibraryPart;
  search: SearchPart;
  searchNow: { readonly current: SearchPart | null };
  previewSources: PreviewSources;
  prefs: PreferencesApi;
  notify: Notify;
  commands: PageCommands;
  selection: SelectionPart;
  transfers: TransferPart;
  children: ReactNode;
}

/** The contexts the root provides to the parts below it. */
function RootProviders(p: RootProvidersProps) {
  return (
    <LibraryContext.Provider value={p.library}>
      <SearchContext.Provider value={p.search}>
        <SearchScopeContext.Provider value={p.search.scopePart ?? null}>
          <SearchNowContext.Provider value={p.searchNow}>
            <PreviewContext.Provider value={p.previewSources}>
              <PreferencesContext.Provider value={p.prefs}>
                <NotifyContext.Provider value={p.notify}>
                  <PageCommandsContext.Provider value={p.commands}>
                    <SelectionContext.Provider value={p.selection}>
                      <TransferContext.Provider value={p.transfers}>{p.children}</TransferContext.Provider>
                    </SelectionContext.Provider>
                  </PageCommandsContext.Provider>
                </NotifyContext.Provider>
              </PreferencesContext.Provider>
            </PreviewContext.Provider>
          </SearchNowContext.Provider>
        </SearchScopeContext.Provider>
      </SearchContext.Provider>
    </LibraryContext.Provider>
  );
}
