// The search part as the parts below the root reach it: the search state, the favourites, the
// unavailable-source registry, the heard-row tracker and the multi-selection. The root creates it
// with the search hook and provides it through `SearchContext`. A search answer changes that part,
// so parts that do not show the answer read narrower ones: `SearchScopeContext` (the scope, the
// exclusions and the favourites) and `SearchNowContext` (the part as it is when a handler runs).
import { createContext, useContext } from 'react';
import type { ScopeEntry, SearchScope } from '../scope/model';
import type { ResultRow } from '../results/row';
import type { PathDisplay } from '../favourites/names';
import type { FavoritesApi } from '../favourites/useFavorites';
import type { AuditionTracker } from '../results/audition';
import type { SourceRegistry, UnavailableReason } from '../results/registry';
import type { MultiSelection } from '../results/selection';
import type { SearchState } from './useSearchState';

/** The search state the root, the key handler and the session restore use. */
export interface SearchApi {
  query: string;
  isSearching: boolean;
  loading: boolean;
  results: ResultRow[];
  hasMore: boolean;
  loadMore(): void;
  browseTotal: number;
  resultsGeneration: number;
  canGoBack: boolean;
  canGoForward: boolean;
  goBack(): void;
  goForward(): void;
  clearSearch(): void;
  /** A scope is selected. */
  scoped: boolean;
  /** Display text of the selected scope, or null. */
  scopeLabel: string | null;
  /** The selected scope is the favourites (for the empty-state text). */
  favoritesScope: boolean;
  /** The selected scope is a folder scope that can be excluded. */
  folderScoped: boolean;
  clearScope(): void;
  /** Clears the scope and excludes its folders. */
  excludeScopedFolders(): void;
  filtersActive: boolean;
  clearFilters(): void;
  alpha: number;
  setAlpha(alpha: number): void;
  audioFileName: string | null;
  /** The search is by example (a dropped file or a library path). */
  byExample: boolean;
  isLocked: boolean;
  pushLock(): void;
  popLock(): void;
  releaseLock(): void;
  randomize: boolean;
  toggleRandomize(): void;
  reRoll(): void;
  searchAudioPath(path: string): void;
  refreshBrowseInBackground(): void;
  blockAudioSearchWhileWarming(): void;
  clearAudioEngineWarming(): void;
  captureRecoveryState(): unknown;
  /** Applies a captured search section; answers whether it did. */
  restoreRecoveryState(section: unknown): boolean;
}

export interface SearchPart extends SearchApi {
  state: SearchState;
  favorites: FavoritesApi;
  registry: SourceRegistry;
  unavailableSources: ReadonlyMap<number, UnavailableReason>;
  selection: MultiSelection;
  setSelection(next: MultiSelection | ((prev: MultiSelection) => MultiSelection)): void;
  pathDisplay: PathDisplay;
  libraryPaths: string[];
  audition: AuditionTracker;
  /** The scope, the exclusions and the favourites; the same object until one of them changes. */
  scopePart: SearchScopePart;
}

/** What the sidebar shows and changes of the search: never a result, so an answer leaves it alone. */
export interface SearchScopePart {
  selectedScope: SearchScope | null;
  excludedScopes: ScopeEntry[];
  setSelectedScope(scope: SearchScope | null): void;
  includeFolder(entry: ScopeEntry): void;
  excludeFolders(list: ScopeEntry[]): void;
  favorites: FavoritesApi;
}

export const SearchContext = createContext<SearchPart | null>(null);

export function useSearchPart(): SearchPart {
  const part = useContext(SearchContext);
  if (!part) throw new Error('useSearchPart() outside a SearchContext provider');
  return part;
}

export const SearchScopeContext = createContext<SearchScopePart | null>(null);

export function useSearchScope(): SearchScopePart {
  const part = useContext(SearchScopeContext);
  if (!part) throw new Error('useSearchScope() outside a SearchScopeContext provider');
  return part;
}

/**
 * The search part as it is at the moment of reading `current`: for handlers of parts that act on the
 * search without showing it. The object itself never changes, so reading it re-renders nothing.
 */
export const SearchNowContext = createContext<{ readonly current: SearchPart | null }>({ current: null });

export function useSearchNow(): { readonly current: SearchPart | null } {
  return useContext(SearchNowContext);
}
