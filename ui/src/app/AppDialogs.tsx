// The layers above the main screen: the library panel and the preferences, shortcuts and update
// dialogs. The root holds their open flags.
import { useCallback, useMemo } from 'react';
import { PreferencesDialog } from '../dialogs/PreferencesDialog';
import { ShortcutsDialog } from '../dialogs/ShortcutsDialog';
import type { UpdaterApi } from '../update/useUpdater';
import { UpdateDialog, UpdateDialogBoundary } from '../update/UpdateDialog';
import type { AppShared, AppSlots } from './slots';

export interface DialogFlags {
  libraryPanel: boolean;
  preferences: boolean;
  shortcuts: boolean;
  update: boolean;
}

export type DialogName = keyof DialogFlags;

export const closedDialogs: DialogFlags = { libraryPanel: false, preferences: false, shortcuts: false, update: false };

export interface AppDialogsProps {
  app: AppShared;
  slots: AppSlots;
  open: DialogFlags;
  close(name: DialogName): void;
  updater: UpdaterApi;
  isIngesting: boolean;
}

export function AppDialogs({ app, slots, open, close, updater, isIngesting }: AppDialogsProps) {
  // The library panel stays mounted while closed; what it is handed keeps its identity, so it is not
  // drawn again for a search answer.
  const { relocated, setRelocated, stopping, setStopping } = app;
  const panelApp = useMemo(() => ({ relocated, setRelocated, stopping, setStopping }), [relocated, setRelocated, stopping, setStopping]);
  const closePanel = useCallback(() => close('libraryPanel'), [close]);
  return (
    <>
      <slots.LibraryPanel app={panelApp} open={open.libraryPanel} onClose={closePanel} />
      {open.preferences && (
        <PreferencesDialog values={app.prefs.values} onToggle={app.prefs.togglePreference} onClose={() => close('preferences')} />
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
