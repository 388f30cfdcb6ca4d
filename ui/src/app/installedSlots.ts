// The parts plugged into the application root (each keeps the slot's signature from slots.ts).
import type { AppSlots } from './slots';
import { ResultsListSlot, SearchBarSlot, useSearchSlot } from '../search/slot';
import { PreviewPanelSlot } from '../audio/PreviewPanel';
import { usePlaybackStatusAlerts } from '../audio/playbackAlerts';
import { useLibraryStatus } from '../library/useLibraryStatus';
import { FirstRunScreen } from '../library/FirstRunScreen';
import { LibraryPanel, LibraryPanelTrigger } from '../library/LibraryPanel';
import { Sidebar } from '../library/Sidebar';

export const installedSlots: AppSlots = {
  useLibrary: useLibraryStatus,
  useSearch: useSearchSlot,
  SearchBar: SearchBarSlot,
  ResultsList: ResultsListSlot,
  PreviewPanel: PreviewPanelSlot,
  useExtraAlerts: () => usePlaybackStatusAlerts(),
  FirstRunScreen,
  Sidebar,
  LibraryPanel,
  LibraryPanelTrigger,
};
