// The root's library operations: those that need more than one sidecar call, or reset the search,
// the exclusions or the favourites after the library changed.
import { useBridge, type Bridge } from '../bridge';
import { libraryName } from '../favourites/names';
import { removeRootExclusions } from '../scope/model';
import { useSearchNow, type SearchApi, type SearchPart } from '../search/context';
import { useSidecar, type SidecarClient, type SidecarEnvelope } from '../sidecar/client';
import { useLibraryPart, type LibraryPart } from './context';

export const errText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** A folder from the dialog plugin's picker, or from a text prompt when the picker cannot open. */
export async function pickFolder(bridge: Bridge, promptText: string): Promise<string | null> {
  try {
    const picked = await bridge.invoke<unknown>('plugin:dialog|open', { options: { directory: true, multiple: false } });
    return typeof picked === 'string' && picked !== '' ? picked : null;
  } catch {
    const typed = window.prompt(promptText);
    return typed && typed.trim() !== '' ? typed.trim() : null;
  }
}


/** The folder last picked to relocate each root, kept until a relocation of that root succeeds. */
const relocationPicks = new Map<string, string>();

/** Offline libraries whose warning was dismissed until the page is reloaded. */
export const dismissedOffline = new Set<string>();

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** A relocated library whose checked files have changed timestamps. */
export interface RelocatedNotice {
  root: string;
  checked: number;
  changed: number;
}

/** The relocated notice the root holds, as the library operations read and clear it. */
export interface RelocatedState {
  relocated?: RelocatedNotice | null;
  setRelocated?(notice: RelocatedNotice | null): void;
}

/** What the library operations work on: the library part, the search they reset, the relocated notice. */
export interface LibraryOperationDeps extends RelocatedState {
  bridge: Bridge;
  sidecar: SidecarClient;
  library: LibraryPart;
  /** The search part; without one the operations leave the search alone. */
  search: (Pick<SearchPart, 'state' | 'favorites'> & Pick<SearchApi, 'clearSearch'>) | null;
}

/** The library operations for a component below the root (the parts come from their contexts). */
export function useLibraryOperations(relocation: RelocatedState) {
  const bridge = useBridge();
  const sidecar = useSidecar();
  const library = useLibraryPart();
  // The search is read when an operation runs, not when the caller draws: a caller need not be drawn
  // again for every search answer to act on the current search.
  const now = useSearchNow();
  const search = now.current
    ? {
        get state() {
          return (now.current as SearchPart).state;
        },
        get favorites() {
          return (now.current as SearchPart).favorites;
        },
        clearSearch: () => now.current?.clearSearch(),
      }
    : null;
  return libraryOperations({ bridge, sidecar, library, search, relocated: relocation.relocated, setRelocated: relocation.setRelocated });
}

export function libraryOperations(deps: LibraryOperationDeps) {
  const { library: lib, search } = deps;
  const resetSearch = () => {
    if (!search) return;
    search.state.setSelectedScope(null);
    search.state.resetHistory();
    search.clearSearch();
  };
  /** The exclusions after a library left (`to` none) or moved to the root `to`. */
  const moveExclusions = (from: string, to: string | null): boolean => {
    const state = search?.state;
    if (!state) return false;
    const before = state.excludedScopes;
    const after =
      to === null ? removeRootExclusions(before, from) : before.map((e) => (e.library_root === from ? { ...e, library_root: to } : e));
    if (after.every((e, i) => e === before[i]) && after.length === before.length) return false;
    state.setExcludedScopes(after);
    return true;
  };
  return {
    async removeLibraryWithNotice(root: string) {
      await lib.runRemoval(libraryName(root, lib.pathDisplay.sourcePaths), () => lib.removeLibrary(root));
      moveExclusions(root, null);
      resetSearch();
      void search?.favorites.loadFavorites();
    },
    async rescanLibraries(force: boolean, roots?: string[]) {
      await lib.rescan(force, roots);
      resetSearch();
    },
    async setLibraryIgnored(root: string, ignored: boolean) {
      await deps.sidecar.setIgnored(root, ignored).catch(() => null);
      if (!ignored) dismissedOffline.delete(root);
      await lib.refresh();
    },
    async relocateLibrary(oldRoot: string, newRoot: string, force: boolean): Promise<string | null> {
      let r;
      try {
        r = (await deps.sidecar.remapLibrary(oldRoot, newRoot, force)) as SidecarEnvelope<{
          new_root?: string;
          fingerprint_drift?: { checked?: number; changed?: number };
        }>;
      } catch (err) {
        return errText(err);
      }
      if (!r.success) return typeof r.error === 'string' && r.error ? r.error : 'Failed to relocate library';
      relocationPicks.delete(oldRoot);
      const drift = r.data?.fingerprint_drift;
      const changed = count(drift?.changed);
      const root = typeof r.data?.new_root === 'string' && r.data.new_root ? r.data.new_root : newRoot;
      deps.setRelocated?.(changed > 0 ? { root, checked: count(drift?.checked), changed } : null);
      if (root !== oldRoot) moveExclusions(oldRoot, root);
      resetSearch();
      void search?.favorites.loadFavorites();
      await lib.refresh();
      return null;
    },
    async locateLibrary(root: string): Promise<string | null> {
      const pick = await pickFolder(deps.bridge, "Enter the library's new folder path:");
      if (!pick) return null;
      relocationPicks.set(root, pick);
      return this.relocateLibrary(root, pick, false);
    },
    async forceRelocate(root: string): Promise<string | null> {
      const pick = relocationPicks.get(root);
      if (!pick) return 'Pick a folder first';
      return this.relocateLibrary(root, pick, true);
    },
    /** Re-reads the relocated library's fingerprints in place; a refusal is answered as a message. */
    async refreshFingerprints(): Promise<string | null> {
      const notice = deps.relocated;
      if (!notice) return null;
      let r;
      try {
        r = await deps.sidecar.rehashLibrary(notice.root);
      } catch (err) {
        return errText(err);
      }
      if (!r.success) return typeof r.error === 'string' && r.error ? r.error : 'Failed to refresh fingerprints';
      deps.setRelocated?.(null);
      await lib.refresh();
      return null;
    },
    async setLibraryEnabled(root: string, enabled: boolean): Promise<string | null> {
      try {
        const r = (await deps.sidecar.setEnabled(root, enabled)) as SidecarEnvelope<{ reaudit_error?: string }>;
        if (r.success) {
          await lib.refresh();
          // The view the user is looking at is listed again (the search stays as it is); disabling
          // also lifts the exclusions inside that library, which re-lists by itself.
          if (enabled || !moveExclusions(root, null)) search?.state.refetchCurrentView();
          return typeof r.data?.reaudit_error === 'string' ? r.data.reaudit_error : null;
        }
        await lib.refresh();
        return typeof r.error === 'string' && r.error ? r.error : 'Could not change this library';
      } catch (err) {
        await lib.refresh();
        return errText(err);
      }
    },
  };
}
