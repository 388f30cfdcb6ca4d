// What the application root expects of the parts that plug into it (search, library, results,
// sidebar, preview, transfers). The root creates the hooks in a fixed order and lays out the
// components in their regions; installedSlots.ts names the parts the page is built with, and tests
// hand the root their own.
import type { ComponentType, MutableRefObject, RefObject } from 'react';
import type { PreferencesApi } from '../prefs/preferences';
import type { Density } from '../density/density';
import type { StatusAlert } from '../status/alerts';
import type { IngestProgressLike, RemovalNotice } from '../status/StatusBar';
import type { PreviewSection } from '../recovery/sessionRecovery';
import type { PathDisplay } from '../favourites/names';
import type { LibraryPart } from '../library/context';
import type { SearchPart } from '../search/context';

/** A result row as the root and the key handler read it (the search part owns the full record). */
export interface ResultRow {
  id: number;
  file_path: string;
  duration_seconds?: number;
  [k: string]: unknown;
}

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

export interface LibraryApi {
  sidecarReady: boolean;
  modelReady: boolean;
  paths: string[];
  /** The last library status, or null before it arrived. */
  status: {
    is_ingesting?: boolean;
    file_count?: number;
    progress?: IngestProgressLike;
    log?: string[];
    disabled_roots?: string[];
  } | null;
  removal: RemovalNotice | null;
  /** How library roots and folders are shown (from the library list's source paths). */
  pathDisplay?: PathDisplay;
}

/** Command handles the preview panel fills for the key handler (absent ones do nothing). */
export interface PreviewHandles {
  playPause?(): void;
  stop?(): void;
  returnToStart?(): void;
  togglePreservePitch?(): void;
  resetPitchRate?(): void;
  toggleLoop?(): void;
  clearRegion?(): void;
  zoomWaveIn?(): void;
  zoomWaveOut?(): void;
  zoomWaveFit?(): void;
  toggleWaveNormalize?(): void;
  adjustPitch?(deltaSemitones: number): void;
  adjustRate?(delta: number): void;
  adjustVolume?(delta: number): void;
  /** Copies what is heard to the clipboard. */
  copy?(): Promise<void> | void;
  /** Inserts what is heard into the DAW in front. */
  insert?(): Promise<void> | void;
}

/** Transfers of rows that are not the previewed sound (filled by the transfer part). */
export interface TransferHandles {
  copyFiles?(files: ResultRow[]): Promise<void>;
  copyFile?(file: ResultRow): Promise<void>;
  insertFiles?(files: ResultRow[], applyPitchRate: boolean): Promise<void>;
  toggleFavorite?(file: ResultRow): void;
  /** The multi-selection's copy and insert; each answers whether it handled the request. */
  multiCopy?(): boolean;
  multiInsert?(): boolean;
  /** Includes the excluded folder named by the sidebar's refusal notice again. */
  includeBlockedFolder?(): boolean;
  /** Shift+Up/Down: extends the multi-selection from row `from` to row `to` (filled by the results list). */
  extendSelectionStep?(from: number, to: number): void;
}

export interface AppHandles {
  preview: PreviewHandles;
  transfer: TransferHandles;
}

/** A relocated library whose checked files have changed timestamps. */
export interface RelocatedNotice {
  root: string;
  checked: number;
  changed: number;
}

/** What the root shares with every slot component. */
export interface AppShared {
  search: SearchApi;
  library: LibraryApi;
  prefs: PreferencesApi;
  density: Density;
  stepDensity(delta: number): void;
  selectedFile: ResultRow | null;
  peekFile: ResultRow | null;
  select(file: ResultRow | null, autoPlay?: boolean): void;
  /** Starts a hold-preview of the file (also selects it, without auto play, when nothing is selected). */
  startHold(file: ResultRow, fromKeyboard?: boolean): void;
  /** Ends the hold-preview; with `commit` the held file becomes the selected file and plays. */
  endHold(commit: boolean): void;
  autoPlay: boolean;
  restorePreview: PreviewSection | null;
  restoredSelection: number | null;
  auditionedIds: ReadonlySet<number>;
  setAuditionedIds(ids: Set<number>): void;
  multiSelection: ReadonlySet<number>;
  setMultiSelection(ids: Set<number>): void;
  focusedIndex: number | null;
  setFocusedIndex(i: number | null): void;
  playing: boolean;
  setPlaying(playing: boolean): void;
  /** A running multi-file transfer ({done, total}); the page shows the progress cursor meanwhile. */
  transferProgress: { done: number; total: number } | null;
  setTransferProgress(progress: { done: number; total: number } | null): void;
  notify(message: string, ok: boolean): void;
  handles: MutableRefObject<AppHandles>;
  /** Opens or closes the library panel (its header trigger and the status bar's indexing control). */
  toggleLibraryPanel?(): void;
  /** The notice after a relocation whose checked files look changed (held by the root). */
  relocated?: RelocatedNotice | null;
  setRelocated?(notice: RelocatedNotice | null): void;
  /** A stop of the running scan was asked for; the root clears it when indexing ends. */
  stopping?: boolean;
  setStopping?(stopping: boolean): void;
  searchInputRef: RefObject<HTMLInputElement>;
  dropZoneRef: RefObject<HTMLElement>;
  resultsScrollRef: RefObject<HTMLDivElement>;
}

export interface SlotProps {
  app: AppShared;
}

/** What the library panel takes from the root: none of it changes with a search answer. */
export interface LibraryPanelSlotProps {
  app: Pick<AppShared, 'relocated' | 'setRelocated' | 'stopping' | 'setStopping'>;
  open: boolean;
  onClose(): void;
}

/** What the sidebar takes from the root: none of it changes with a search answer. */
export type SidebarSlotProps = Pick<AppShared, 'handles' | 'relocated' | 'setRelocated'>;

/**
 * The parts the root is built with. The root provides what the two hooks answer to the parts below
 * it (`LibraryContext`, `SearchContext`, and the preview panel's `PreviewContext`).
 */
export interface AppSlots {
  useLibrary(): LibraryPart;
  useSearch(args: {
    disabledRoots: string[];
    scopeInHistory: boolean;
    sidecarReady?: boolean;
    libraryPaths?: string[];
    pathDisplay?: PathDisplay;
  }): SearchPart;
  /** Index alerts and playback alerts for the status bar, in the root's order. */
  useExtraAlerts(app: AppShared): StatusAlert[];
  SearchBar: ComponentType<SlotProps>;
  ResultsList: ComponentType<SlotProps>;
  Sidebar: ComponentType<SidebarSlotProps>;
  PreviewPanel: ComponentType<SlotProps>;
  LibraryPanelTrigger: ComponentType<{ toggleLibraryPanel(): void }>;
  LibraryPanel: ComponentType<LibraryPanelSlotProps>;
  FirstRunScreen: ComponentType<SlotProps>;
}
