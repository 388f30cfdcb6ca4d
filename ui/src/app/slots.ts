// What the application root expects of the parts that plug into it (search, library, results,
// sidebar, preview, transfers). The root creates the hooks in a fixed order and lays out the
// components in their regions; installedSlots.ts names the parts the page is built with, and tests
// hand the root their own.
import type { ComponentType, RefObject } from 'react';
import type { PreferencesApi } from '../prefs/preferences';
import type { Density } from '../density/density';
import type { StatusAlert } from '../status/alerts';
import type { PreviewSection } from '../recovery/sessionRecovery';
import type { PathDisplay } from '../favourites/names';
import type { LibraryPart } from '../library/context';
import type { LibraryApi } from '../library/useLibraryStatus';
import type { RelocatedNotice } from '../library/operations';
import type { ResultRow } from '../results/row';
import type { SearchApi, SearchPart } from '../search/context';
import type { TransferCommands } from '../transfer/useTransfers';
import type { CommandSlot, PageCommands, SidebarCommands } from './pageCommands';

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
  /** The commands the preview panel, the result list and the sidebar attach while they are shown. */
  commands: PageCommands;
  /** The transfers of rows and selections, or null where the host serves none. */
  transfers: TransferCommands | null;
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
export interface SidebarSlotProps extends Pick<AppShared, 'relocated' | 'setRelocated'> {
  /** Where the sidebar attaches its commands for the key handler. */
  commands: CommandSlot<SidebarCommands>;
}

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
