// The search part as the application root plugs it in: the search state, the favourites, the
// unavailable-source registry and the multi-selection behind one hook, and the search bar and the
// results list as slot components.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { usePageCommands } from '../app/pageCommands';
import type { ResultsListSlotProps, SearchBarSlotProps } from '../app/slots';
import { useSelectionPart } from '../app/useSelection';
import { usePreferencesPart } from '../prefs/preferences';
import { useTransferPart } from '../transfer/useTransfers';
import type { ResultRow } from '../results/row';
import { folderLabel, makePathDisplay, scopeLabel as makeScopeLabel, type PathDisplay } from '../favourites/names';
import { useFavorites } from '../favourites/useFavorites';
import { exclusionsAtCap, isAllFavorites, scopeKey, scopeToExclusions, type SearchScope } from '../scope/model';
import { useSidecar } from '../sidecar/client';
import { SourceRegistry, type UnavailableReason } from '../results/registry';
import {
  collapseSelectionTo,
  emptySelection,
  extendSelectionStep,
  extendSelectionTo,
  pruneSelection,
  selectedIdsOf,
  toggleInSelection,
  type MultiSelection,
} from '../results/selection';
import { ResultsList } from '../results/ResultsList';
import { AuditionTracker, useRowGestures } from '../results/audition';
import { useLibraryPart } from '../library/context';
import { useSearchPart, type SearchPart } from './context';
import { isFilterActive } from './serialize';
import { SearchBar } from './SearchBar';
import { useSearchState, type SidecarResult } from './useSearchState';

export function useSearchSlot(args: {
  disabledRoots: string[];
  scopeInHistory: boolean;
  sidecarReady?: boolean;
  libraryPaths?: string[];
  pathDisplay?: PathDisplay;
}): SearchPart {
  const ready = args.sidecarReady ?? true;
  const state = useSearchState(args.disabledRoots, args.scopeInHistory, { ready });
  const stateRef = useRef(state);
  stateRef.current = state;
  const favorites = useFavorites(ready, {
    favoritesScopeShown: () => stateRef.current.selectedScope?.favorites_only === true,
    removeResultByPath: (path) => stateRef.current.removeResultByPath(path),
    restoreResult: (row) => stateRef.current.restoreResult(row as SidecarResult),
  });
  const sidecar = useSidecar();
  const [registry] = useState(() => new SourceRegistry((fileId) => sidecar.probeFile(fileId)));
  const [unavailable, setUnavailable] = useState<ReadonlyMap<number, UnavailableReason>>(() => new Map());
  useEffect(() => registry.subscribe(() => setUnavailable(registry.view())), [registry]);
  const [audition] = useState(() => new AuditionTracker());

  // The multi-selection: a new result list (not the same search grown) empties it, and rows that
  // leave the list leave it.
  const [selection, setSelection] = useState<MultiSelection>(emptySelection);
  const gens = useRef({ g: state.resultsGeneration, p: state.resultsGenerationPageSize });
  useEffect(() => {
    const before = gens.current;
    gens.current = { g: state.resultsGeneration, p: state.resultsGenerationPageSize };
    if (state.resultsGeneration !== before.g && state.resultsGenerationPageSize === before.p) setSelection(emptySelection);
    else setSelection((s) => pruneSelection(s, state.results));
  }, [state.results, state.resultsGeneration, state.resultsGenerationPageSize]);

  const libraryPaths = useMemo(() => args.libraryPaths ?? [], [args.libraryPaths]);
  const plainDisplay = useMemo(() => makePathDisplay(), []);
  const pathDisplay = args.pathDisplay ?? plainDisplay;
  const scope = state.selectedScope;
  const label = makeScopeLabel(scope, libraryPaths, pathDisplay, favorites.model.folders);
  const { excludedScopes, setSelectedScope, includeFolder, excludeFolders } = state;
  const scopePart = useMemo(
    () => ({ selectedScope: scope, excludedScopes, setSelectedScope, includeFolder, excludeFolders, favorites }),
    [scope, excludedScopes, setSelectedScope, includeFolder, excludeFolders, favorites],
  );

  return {
    scopePart,
    state,
    favorites,
    registry,
    unavailableSources: unavailable,
    selection,
    setSelection,
    pathDisplay,
    libraryPaths,
    audition,
    query: state.query,
    isSearching: state.isSearching,
    loading: state.loading,
    results: state.results as ResultRow[],
    hasMore: state.hasMore,
    loadMore: state.loadMore,
    browseTotal: state.browseTotal,
    resultsGeneration: state.resultsGeneration,
    canGoBack: state.canGoBack,
    canGoForward: state.canGoForward,
    goBack: state.goBack,
    goForward: state.goForward,
    clearSearch: state.clearSearch,
    scoped: scope !== null,
    scopeLabel: label,
    favoritesScope: scope?.favorites_only === true,
    folderScoped: scope !== null && scope.favorites_only !== true,
    clearScope: () => state.setSelectedScope(null),
    excludeScopedFolders: () => {
      const entries = scopeToExclusions(stateRef.current.selectedScope);
      if (!entries.length) return;
      // Excluding the scope's folders reduces the scope away, so this lists once.
      stateRef.current.excludeFolders(entries);
      stateRef.current.setSelectedScope(null);
    },
    filtersActive: isFilterActive(state.filters),
    clearFilters: () => state.setFilters(null),
    alpha: state.alpha,
    setAlpha: state.setAlpha,
    audioFileName: state.audioFileName,
    byExample: state.viewMode === 'audio' || state.audioFileName !== null,
    isLocked: state.isLocked,
    pushLock: () => void state.pushLock(),
    popLock: state.popLock,
    releaseLock: state.releaseLock,
    randomize: state.randomize,
    toggleRandomize: state.toggleRandomize,
    reRoll: state.reRoll,
    searchAudioPath: state.searchAudioPath,
    refreshBrowseInBackground: state.refreshBrowseInBackground,
    blockAudioSearchWhileWarming: state.blockAudioSearchWhileWarming,
    clearAudioEngineWarming: state.clearAudioEngineWarming,
    captureRecoveryState: state.captureRecoveryState,
    restoreRecoveryState: state.restoreRecoveryState,
  };
}

export function SearchBarSlot({ inputRef, dropZoneRef }: SearchBarSlotProps) {
  const api = useSearchPart();
  const { state } = api;
  const { modelReady } = useLibraryPart();
  const { auditionedIds, setAuditionedIds } = useSelectionPart();
  const prefs = usePreferencesPart();
  const transferProgress = useTransferPart().progress;
  // The bar's controls are memoised: their handlers keep their identity across answers.
  const pushLock = state.pushLock;
  const onPushLock = useCallback(() => void pushLock(), [pushLock]);
  const exclusionChips = state.excludedScopes.map((e) => ({
    key: scopeKey(e),
    label: folderLabel(e, api.libraryPaths, api.pathDisplay.sep, api.pathDisplay.sourcePaths),
    onLift: () => state.includeFolder(e),
  }));
  const onAudioDrop = (file: File) => {
    if (!modelReady) state.blockAudioSearchWhileWarming();
    else state.searchAudioFile(file);
  };
  return (
    <SearchBar
      dropZoneRef={dropZoneRef}
      query={state.query}
      onQueryChange={state.setQuery}
      onAudioDrop={onAudioDrop}
      onClear={state.clearSearch}
      loading={state.loading}
      isSearching={state.isSearching}
      audioFileName={state.audioFileName}
      audioEngineWarming={state.audioEngineWarming}
      searchError={state.error}
      resultLimit={state.resultLimit}
      onResultLimitChange={state.setResultLimit}
      alpha={state.alpha}
      onAlphaChange={state.setAlpha}
      inputRef={inputRef}
      scopeLabel={api.scopeLabel}
      onClearScope={() => state.setSelectedScope(null)}
      exclusionChips={exclusionChips}
      exclusionsAtCap={exclusionsAtCap(state.excludedScopes)}
      isLocked={state.isLocked}
      lockLabels={state.lockLabels}
      onPushLock={onPushLock}
      onPopLock={state.popLock}
      onReleaseLock={state.releaseLock}
      onJumpToLock={state.jumpToLock}
      randomize={state.randomize}
      onToggleRandomize={state.toggleRandomize}
      onReRoll={state.reRoll}
      filters={state.filters}
      onFiltersChange={state.setFilters}
      auditionedCount={auditionedIds.size}
      onClearAuditioned={() => setAuditionedIds(new Set())}
      fastPreview={prefs.values.fastPreview}
      onToggleFastPreview={() => prefs.togglePreference('fastPreview')}
      selectionCount={selectedIdsOf(api.selection).size}
      transferProgress={transferProgress}
    />
  );
}

export function ResultsListSlot({ scrollRef, density }: ResultsListSlotProps) {
  const api = useSearchPart();
  const selection = useSelectionPart();
  const commands = usePageCommands();
  const prefs = usePreferencesPart();
  const transfers = useTransferPart();
  const shared = { ...selection, prefs, commands, transfers: transfers.commands };
  const apiRef = useRef(api);
  apiRef.current = api;
  const { state, setSelection } = api;
  const sharedRef = useRef(shared);
  sharedRef.current = shared;
  const rowsRef = useRef(state.results);
  rowsRef.current = state.results;

  const selectedIds = useMemo(() => selectedIdsOf(api.selection), [api.selection]);
  // The root's copy of the selected ids, for the shortcuts that transfer several rows.
  useEffect(() => {
    const current = sharedRef.current.multiSelection;
    if (current.size === selectedIds.size && [...selectedIds].every((id) => current.has(id))) return;
    sharedRef.current.setMultiSelection(new Set(selectedIds));
  }, [selectedIds]);

  const collapse = useCallback((id: number) => setSelection(collapseSelectionTo(id)), [setSelection]);
  const gestures = useRowGestures(shared, api.audition, collapse);

  const rowSlot = commands.rows;
  useEffect(
    () =>
      rowSlot.attach({
        toggleFavorite: (row) => void apiRef.current.favorites.toggleFileFavorite(row as SidecarResult),
        extendSelectionStep: (from, to) => setSelection((s) => extendSelectionStep(s, rowsRef.current, from, to)),
      }),
    [rowSlot, setSelection],
  );

  // Marked files are probed again after each library status poll and when libraries go offline or
  // come back; the registry spaces its passes itself.
  const libraryStatus = useLibraryPart().status;
  const offline = libraryStatus?.offline_roots;
  const offlineRoots = Array.isArray(offline) ? offline : [];
  const offlineKey = offlineRoots.join('\n');
  useEffect(() => {
    void api.registry.considerPass(offlineKey === '' ? [] : offlineKey.split('\n'));
  }, [libraryStatus, offlineKey, api.registry]);

  const onToggleSelect = useCallback((file: SidecarResult) => setSelection((s) => toggleInSelection(s, file.id)), [setSelection]);
  const onExtendSelect = useCallback(
    (_file: SidecarResult, index: number) => setSelection((s) => extendSelectionTo(s, rowsRef.current, index)),
    [setSelection],
  );
  const onCollapseSelect = useCallback((file: SidecarResult) => setSelection(collapseSelectionTo(file.id)), [setSelection]);
  const onToggleFavorite = useCallback(
    (file: SidecarResult) => void apiRef.current.favorites.toggleFileFavorite(file),
    [],
  );
  // Rows offer a copy button only once the transfer commands are set up.
  const onCopyFile = useCallback(async (file: SidecarResult) => {
    const transfers = sharedRef.current.transfers;
    if (!transfers) throw new Error('Copying is not available');
    await transfers.copyFile(file);
  }, []);
  const canCopy = shared.transfers !== null;

  return (
    <ResultsList
      results={state.results}
      resultsGeneration={state.resultsGeneration}
      newResultsAtTop={shared.prefs.values.resultsScrollToTop}
      activeFileId={shared.selectedFile?.id ?? null}
      previewFileId={shared.peekFile?.id ?? null}
      isPlaying={shared.playing}
      onSelect={gestures.onSelect}
      onPreview={gestures.onPreview}
      onActivate={gestures.onActivate}
      onTempPreview={gestures.onTempPreview}
      onEndTempPreview={gestures.onEndTempPreview}
      onPlayPause={gestures.onPlayPause}
      isBrowsing={!state.isSearching}
      focusedIndex={shared.focusedIndex}
      scrollContainerRef={scrollRef}
      libraryPaths={api.libraryPaths}
      pathDisplay={api.pathDisplay}
      auditionedIds={shared.auditionedIds}
      unavailableSources={api.unavailableSources}
      favorites={api.favorites.model}
      onToggleFavorite={onToggleFavorite}
      onCopyFile={canCopy ? onCopyFile : undefined}
      density={density}
      selectedIds={selectedIds}
      onToggleSelect={onToggleSelect}
      onExtendSelect={onExtendSelect}
      onCollapseSelect={onCollapseSelect}
      onTransferProgress={transfers.setProgress}
      multiTransferPitchRate={shared.prefs.values.multiTransferPitchRate}
    />
  );
}

export { isAllFavorites };
export type { SearchScope };
