// The search part as the parts below the root reach it: the search state, the favourites, the
// unavailable-source registry, the heard-row tracker and the multi-selection. The root creates it
// with the search hook and provides it through `SearchContext`.
import { createContext, useContext } from 'react';
import type { SearchApi } from '../app/slots';
import type { PathDisplay } from '../favourites/names';
import type { FavoritesApi } from '../favourites/useFavorites';
import type { AuditionTracker } from '../results/audition';
import type { SourceRegistry, UnavailableReason } from '../results/registry';
import type { MultiSelection } from '../results/selection';
import type { SearchState } from './useSearchState';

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
}

export const SearchContext = createContext<SearchPart | null>(null);

export function useSearchPart(): SearchPart {
  const part = useContext(SearchContext);
  if (!part) throw new Error('useSearchPart() outside a SearchContext provider');
  return part;
}
