// The results region: the scrolling list with its empty-state texts and footer, the row zoom
// control, Ctrl + wheel and pinch for the row density, and paging in while browsing.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { makePinchZoom, makeWheelZoom } from '../density/density';
import { RowZoomControl } from '../density/RowZoomControl';
import { rootConfig } from './rootConfig';
import type { Density } from '../density/density';
import { useSearchPart } from '../search/context';
import type { AppSlots } from './slots';

export interface ResultsRegionProps {
  slots: AppSlots;
  scrollRef: RefObject<HTMLDivElement>;
  density: Density;
  stepDensity(delta: number): void;
}

export function ResultsRegion({ slots, scrollRef: ref, density, stepDensity }: ResultsRegionProps) {
  const search = useSearchPart();
  const [hot, setHot] = useState(false);
  const [scrolling, setScrolling] = useState(false);
  // The listeners read the search and the density step as they are when they fire.
  const nowRef = useRef({ search, stepDensity });
  nowRef.current = { search, stepDensity };

  // Ctrl + wheel and pinch change the row density; the listeners move with the region element.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onWheel = makeWheelZoom((d) => nowRef.current.stepDensity(d));
    const pinch = makePinchZoom((d) => nowRef.current.stepDensity(d));
    let idle: ReturnType<typeof setTimeout> | null = null;
    const onScroll = () => {
      setScrolling(true);
      if (idle !== null) clearTimeout(idle);
      idle = setTimeout(() => setScrolling(false), rootConfig.scrollIdleMs);
      const a = nowRef.current;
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
      <RowZoomControl density={density} onStepDensity={stepDensity} regionHot={hot && !scrolling} />
      <div ref={ref} className="velmo-results-scroll h-full overflow-y-auto p-4" data-density={density}>
        {empty && <div className="velmo-results-empty flex h-full items-center justify-center text-sm text-velmo-muted">{empty}</div>}
        <slots.ResultsList scrollRef={ref} density={density} />
        {footer}
      </div>
    </div>
  );
}
