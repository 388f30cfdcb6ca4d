// The parts plugged into the application root. To install a part, replace its placeholder entry here
// with the real hook or component (keep the slot's signature from slots.ts).
import type { AppSlots } from './slots';
import { placeholderSlots } from './placeholders';

export const installedSlots: AppSlots = {
  ...placeholderSlots,
  // useSearch: useSearchSlot,          (ui/src/search)
  // SearchBar: SearchBarSlot,          (ui/src/search)
  // ResultsList: ResultsListSlot,      (results part)
  // useLibrary, Sidebar, LibraryPanel, LibraryPanelTrigger, FirstRunScreen, PreviewPanel, useExtraAlerts
};
