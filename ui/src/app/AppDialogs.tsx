// The layers above the main screen: the library panel and the preferences, shortcuts and update
// dialogs. The root holds their open flags.
import { useCallback, useMemo } from 'react';
import { PreferencesDialog } from '../dialogs/PreferencesDialog';
import { ShortcutsDialog } from '../dialogs/ShortcutsDialog';
import type { UpdaterApi } from '../update/useUpdater';
import { UpdateDialog, UpdateDialogBoundary } from '../update/UpdateDialog';
import type { PreferencesApi } from '../prefs/preferences';
import type { AppSlots, LibraryPanelState } from './slots';

export interface DialogFlags {
  libraryPanel: boolean;
  preferences: boolean;
  shortcuts: boolean;
  update: boolean;
}

export type DialogName = keyof DialogFlags;

export const closedDialogs: DialogFlags = { libraryPanel: false, preferences: false, shortcuts: false, update: false };

export interface AppDialogsProps extends LibraryPanelState {
  slots: AppSlots;
  prefs: PreferencesApi;
  open: DialogFlags;
  close(name: DialogName): void;
  updater: UpdaterApi;
  isIngesting: boolean;
}

export function AppDialogs(props: AppDialogsProps) {
  const { slots, prefs, open, close, updater, isIngesting } = props;
  // The library panel stays mounted while closed; what it is handed keeps its identity, so it is not
  // drawn again for a search answer.
  const { relocated, setRelocated, stopping, setStopping } = props;
  const panelNotices = useMemo(() => ({ relocated, setRelocated, stopping, setStopping }), [relocated, setRelocated, stopping, setStopping]);
  const closePanel = useCallback(() => close('libraryPanel'), [close]);
  return (
    <>
      <slots.LibraryPanel notices={panelNotices} open={open.libraryPanel} onClose={closePanel} />
      {open.preferences && (
        <PreferencesDialog values={prefs.values} onToggle={prefs.togglePreference} onClose={() => close('preferences')} />
      )}
      {open.shortcuts && <ShortcutsDialog onClose={() => close('shortcuts')} />}
      {open.update && (
        <UpdateDialogBoundary onFailure={() => close('update')}>
          <UpdateDialog updater={updater} isIngesting={isIngesting} onClose={() => close('update')} />
        </UpdateDialogBoundary>
      )}
    </>
  );
}
