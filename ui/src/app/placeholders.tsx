// Stand-ins for the regions whose parts are not installed yet. They keep the main screen laid out and
// the root's hooks running; none of them claims to work beyond that.
import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { hasBridge } from '../bridge';
import { sidecarGetLibraries, sidecarHealth, sidecarLibraryStatus } from '../sidecar/client';
import type { AppSlots, LibraryApi, SearchApi, SlotProps } from './slots';

const noop = () => {};

/** Readiness only: probes /health until the model is ready and reads the library once it answers. */
export function usePlaceholderLibrary(): LibraryApi {
  const [sidecarReady, setSidecarReady] = useState(false);
  const [modelReady, setModelReady] = useState(false);
  const [paths, setPaths] = useState<string[]>([]);
  const [status, setStatus] = useState<LibraryApi['status']>(null);
  const refreshed = useRef(false);
  useEffect(() => {
    if (!hasBridge()) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const refresh = async () => {
      try {
        const s = await sidecarLibraryStatus();
        if (live && s.success) setStatus((s.data ?? null) as LibraryApi['status']);
        const l = await sidecarGetLibraries();
        if (live && l.success) setPaths(((l.data as { paths?: string[] } | undefined)?.paths ?? []).slice());
      } catch {
        /* silent: the next probe tries again */
      }
    };
    const probe = async () => {
      const h = await sidecarHealth();
      if (!live) return;
      if (h.reachable) {
        setSidecarReady(true);
        setModelReady(h.modelReady);
        if (!refreshed.current) {
          refreshed.current = true;
          await refresh();
        }
        if (h.modelReady) return;
      }
      if (live) timer = setTimeout(() => void probe(), 1000);
    };
    void probe();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, []);
  return { sidecarReady, modelReady, paths, status, removal: null };
}

export function usePlaceholderSearch(): SearchApi {
  return useMemo<SearchApi>(
    () => ({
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
    }),
    [],
  );
}

function Placeholder({ label, className = '' }: { label: string; className?: string }) {
  return (
    <div className={`velmo-placeholder flex items-center justify-center text-xs text-velmo-muted ${className}`} data-placeholder={label}>
      {label}
    </div>
  );
}

function PlaceholderSearchBar({ app }: SlotProps) {
  return (
    <div className="velmo-searchbar p-3" ref={app.dropZoneRef as RefObject<HTMLDivElement>}>
      <input
        ref={app.searchInputRef}
        type="text"
        className="velmo-search-input w-full rounded-lg border border-velmo-border bg-velmo-surface px-3 py-2 text-sm outline-none focus:border-velmo-blue"
        placeholder="Search sounds"
        aria-label="Search"
        disabled
      />
    </div>
  );
}

export const placeholderSlots: AppSlots = {
  useLibrary: usePlaceholderLibrary,
  useSearch: usePlaceholderSearch,
  useExtraAlerts: () => [],
  SearchBar: PlaceholderSearchBar,
  ResultsList: () => null,
  Sidebar: () => <Placeholder label="Sidebar" className="h-full" />,
  PreviewPanel: () => null,
  LibraryPanelTrigger: () => null,
  LibraryPanel: () => null,
  FirstRunScreen: () => (
    <div className="flex h-full items-center justify-center">
      <p className="text-velmo-muted">No library yet.</p>
    </div>
  ),
};
