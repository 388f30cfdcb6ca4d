// Slots for driving the application root in tests: an idle search and an empty library that the
// test patches, and regions that draw nothing.
import type { RefObject } from 'react';
import type { SearchApi } from '../search/context';
import type { AppSlots, SearchBarSlotProps } from '../app/slots';
import { makePathDisplay } from '../favourites/names';
import type { FavoritesApi } from '../favourites/useFavorites';
import type { LibraryPart } from '../library/context';
import { AuditionTracker } from '../results/audition';
import { SourceRegistry } from '../results/registry';
import { emptySelection } from '../results/selection';
import type { SearchPart, SearchScopePart } from '../search/context';
import type { SearchState } from '../search/useSearchState';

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

/** A stand-in for a piece of the search part that these tests never reach: any use of it throws. */
function unreachable<T extends object>(what: string): T {
  return new Proxy({} as T, {
    get(_target, key) {
      throw new Error(`the stub search part has no ${what} (read ${String(key)})`);
    },
  });
}

/** A search part with nothing typed and no results; its functions do nothing. */
export function stubSearch(patch: Partial<SearchApi> = {}): SearchPart {
  return {
    ...idleSearch,
    state: unreachable<SearchState>('search state'),
    favorites: unreachable<FavoritesApi>('favourites'),
    scopePart: unreachable<SearchScopePart>('scope part'),
    registry: new SourceRegistry(() => new Promise(() => {})),
    unavailableSources: new Map(),
    selection: emptySelection,
    setSelection: noop,
    pathDisplay: makePathDisplay(),
    libraryPaths: [],
    audition: new AuditionTracker(),
    ...patch,
  };
}

/** A library part with no libraries; its operations do nothing. */
export function stubLibrary(patch: Partial<LibraryPart> = {}): LibraryPart {
  return {
    sidecarReady: false,
    modelReady: false,
    paths: [],
    status: null,
    removal: null,
    pathDisplay: makePathDisplay(),
    loading: false,
    setupLibrary: async () => {},
    addLibrary: async () => {},
    removeLibrary: async () => 0,
    rescan: async () => {},
    stopIngest: async () => {},
    refresh: async () => {},
    runRemoval: async () => {},
    ...patch,
  };
}

function StubSearchBar({ inputRef, dropZoneRef }: SearchBarSlotProps) {
  return (
    <div ref={dropZoneRef as RefObject<HTMLDivElement>}>
      <input ref={inputRef} type="text" aria-label="Search" disabled />
    </div>
  );
}

export const stubSlots: AppSlots = {
  useLibrary: () => stubLibrary(),
  useSearch: () => stubSearch(),
  useExtraAlerts: () => [],
  SearchBar: StubSearchBar,
  ResultsList: () => null,
  Sidebar: () => null,
  PreviewPanel: () => null,
  LibraryPanelTrigger: () => null,
  LibraryPanel: () => null,
  FirstRunScreen: () => <p>No library yet.</p>,
};
