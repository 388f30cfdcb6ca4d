// What the application root expects of the parts that plug into it (search, library, results,
// sidebar, preview, transfers). The root creates the hooks in a fixed order and lays out the
// components in their regions; installedSlots.ts names the parts the page is built with, and tests
// hand the root their own. Each part reads what it needs from the contexts the root provides (see
// `AppSlots`) or takes it as the narrow props below.
import type { ComponentType, RefObject } from 'react';
import type { Density } from '../density/density';
import type { StatusAlert } from '../status/alerts';
import type { PathDisplay } from '../favourites/names';
import type { LibraryPart } from '../library/context';
import type { RelocatedState } from '../library/operations';
import type { SearchPart } from '../search/context';
import type { CommandSlot, SidebarCommands } from './pageCommands';

/** What the search bar takes from the root: the elements the key handler and the window's file drop use. */
export interface SearchBarSlotProps {
  inputRef: RefObject<HTMLInputElement>;
  /** Where a dropped audio file searches by example. */
  dropZoneRef: RefObject<HTMLElement>;
}

/** What the result list takes from the root: its scrolling region and the row density. */
export interface ResultsListSlotProps {
  scrollRef: RefObject<HTMLDivElement>;
  density: Density;
}

/** The library panel's notices the root holds: the relocated notice, and a stop of the running scan. */
export interface LibraryPanelState extends RelocatedState {
  /** A stop of the running scan was asked for; the root clears it when indexing ends. */
  stopping?: boolean;
  setStopping?(stopping: boolean): void;
}

/** What the library panel takes from the root: none of it changes with a search answer. */
export interface LibraryPanelSlotProps {
  notices: LibraryPanelState;
  open: boolean;
  onClose(): void;
}

/** What the sidebar takes from the root: none of it changes with a search answer. */
export interface SidebarSlotProps extends RelocatedState {
  /** Where the sidebar attaches its commands for the key handler. */
  commands: CommandSlot<SidebarCommands>;
}

/**
 * The parts the root is built with. The root provides what the two hooks answer to the parts below
 * it (`LibraryContext`, `SearchContext`, and the preview panel's `PreviewContext`), and with them the
 * selection (`SelectionContext`), the preferences (`PreferencesContext`), the transfers
 * (`TransferContext`), the page's commands (`PageCommandsContext`) and the toast (`NotifyContext`).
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
  useExtraAlerts(): StatusAlert[];
  SearchBar: ComponentType<SearchBarSlotProps>;
  ResultsList: ComponentType<ResultsListSlotProps>;
  Sidebar: ComponentType<SidebarSlotProps>;
  /** Shown while a file is selected; it reads the selection. */
  PreviewPanel: ComponentType;
  LibraryPanelTrigger: ComponentType<{ toggleLibraryPanel(): void }>;
  LibraryPanel: ComponentType<LibraryPanelSlotProps>;
  FirstRunScreen: ComponentType;
}
