// What the preview panel reports to and reads from the search part: heard rows, sources that could
// not be loaded (and came back), and the favourite star. The root provides it through
// `PreviewContext`; a panel without it (drawn alone) reports nothing and shows no star.
import { createContext, useContext } from 'react';
import type { FavoritesApi } from '../favourites/useFavorites';
import type { AuditionTracker } from '../results/audition';
import type { SourceRegistry, UnavailableReason } from '../results/registry';

export interface PreviewSources {
  audition: Pick<AuditionTracker, 'onProgress' | 'onTransportStop'>;
  registry: Pick<SourceRegistry, 'markSourceUnavailable' | 'markSourceAvailable'>;
  unavailableSources: ReadonlyMap<number, UnavailableReason>;
  favorites: FavoritesApi;
}

export const PreviewContext = createContext<PreviewSources | null>(null);

export function usePreviewSources(): PreviewSources | null {
  return useContext(PreviewContext);
}
