// Slots for driving the application root in tests: an idle search that the test patches, regions
// that draw nothing and a library the test replaces.
import type { RefObject } from 'react';
import type { AppSlots, SearchApi, SlotProps } from '../app/slots';

const noop = () => {};

const idleSearch: SearchApi = {
  query: '',
  isSearching: false,
  loading: false,
  results: [],
  hasMore: false,
  loadMore: noop,
  browseTotal: 0,
  resultsGeneration: 0,
  canGoBack: false,
  canGoForward: false,
  goBack: noop,
  goForward: noop,
  clearSearch: noop,
  scoped: false,
  scopeLabel: null,
  favoritesScope: false,
  folderScoped: false,
  clearScope: noop,
  excludeScopedFolders: noop,
  filtersActive: false,
  clearFilters: noop,
  alpha: 0.6,
  setAlpha: noop,
  audioFileName: null,
  byExample: false,
  isLocked: false,
  pushLock: noop,
  popLock: noop,
  releaseLock: noop,
  randomize: false,
  toggleRandomize: noop,
  reRoll: noop,
  searchAudioPath: noop,
  refreshBrowseInBackground: noop,
  blockAudioSearchWhileWarming: noop,
  clearAudioEngineWarming: noop,
  captureRecoveryState: () => undefined,
  restoreRecoveryState: () => false,
};

/** A search with nothing typed and no results; its functions do nothing. */
export function stubSearch(patch: Partial<SearchApi> = {}): SearchApi {
  return { ...idleSearch, ...patch };
}

function StubSearchBar({ app }: SlotProps) {
  return (
    <div ref={app.dropZoneRef as RefObject<HTMLDivElement>}>
      <input ref={app.searchInputRef} type="text" aria-label="Search" disabled />
    </div>
  );
}

export const stubSlots: AppSlots = {
  useLibrary: () => ({ sidecarReady: false, modelReady: false, paths: [], status: null, removal: null }),
  useSearch: () => idleSearch,
  useExtraAlerts: () => [],
  SearchBar: StubSearchBar,
  ResultsList: () => null,
  Sidebar: () => null,
  PreviewPanel: () => null,
  LibraryPanelTrigger: () => null,
  LibraryPanel: () => null,
  FirstRunScreen: () => <p>No library yet.</p>,
};
