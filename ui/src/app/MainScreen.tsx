// The main screen's layout: the header (title, history buttons, update, help, preferences, library
// trigger, status bar), the sidebar with its resize handle, the search bar above the results region,
// and the preview panel below while a file is selected.
import { memo, type ReactNode, type RefObject } from 'react';
import { ArrowLeft, ArrowRight, GearSix } from '@phosphor-icons/react';
import { shortcutLabelFor } from '../shortcuts/table';
import type { UpdateState } from '../update/useUpdater';
import { UpdateButton } from '../update/UpdateDialog';
import type { Density } from '../density/density';
import type { RelocatedState } from '../library/operations';
import { usePageCommands } from './pageCommands';
import { ResultsRegion } from './ResultsRegion';
import type { AppSlots } from './slots';
import { useSelectionPart } from './useSelection';

const circle =
  'flex h-7 w-7 items-center justify-center rounded-full border border-velmo-border text-velmo-muted hover:text-velmo-text disabled:opacity-40 disabled:hover:text-velmo-muted';

export interface HeaderControlsProps {
  canGoBack: boolean;
  canGoForward: boolean;
  goBack(): void;
  goForward(): void;
  LibraryPanelTrigger: AppSlots['LibraryPanelTrigger'];
  toggleLibraryPanel(): void;
  updaterState: UpdateState;
  onUpdateClick(): void;
  onOpenShortcuts(): void;
  onOpenPreferences(): void;
}

/** The header's buttons: drawn again when the history, the update state or a handler changes, not for a search answer. */
export const HeaderControls = memo(function HeaderControls(props: HeaderControlsProps) {
  const { canGoBack, canGoForward, goBack, goForward, LibraryPanelTrigger, toggleLibraryPanel } = props;
  const { updaterState, onUpdateClick, onOpenShortcuts, onOpenPreferences } = props;
  return (
    <>
      <button
        type="button"
        className={circle}
        title="Back — previous search (Ctrl+[)"
        aria-label="Back to previous search"
        disabled={!canGoBack}
        onClick={() => goBack()}
      >
        <ArrowLeft size={14} />
      </button>
      <button
        type="button"
        className={circle}
        title="Forward — next search (Ctrl+])"
        aria-label="Forward to next search"
        disabled={!canGoForward}
        onClick={() => goForward()}
      >
        <ArrowRight size={14} />
      </button>
      <UpdateButton state={updaterState} onClick={onUpdateClick} />
      <button type="button" className={circle} title="Keyboard shortcuts (?)" onClick={onOpenShortcuts}>
        ?
      </button>
      <button
        type="button"
        className={circle}
        title={`Preferences (${shortcutLabelFor('togglePreferences')})`}
        aria-label="Preferences"
        onClick={onOpenPreferences}
      >
        <GearSix size={14} />
      </button>
      <LibraryPanelTrigger toggleLibraryPanel={toggleLibraryPanel} />
    </>
  );
});

export interface MainScreenProps extends RelocatedState {
  slots: AppSlots;
  searchInputRef: RefObject<HTMLInputElement>;
  dropZoneRef: RefObject<HTMLElement>;
  resultsScrollRef: RefObject<HTMLDivElement>;
  density: Density;
  stepDensity(delta: number): void;
  sidebarWidth: number;
  onSidebarDrag: (e: React.PointerEvent<HTMLDivElement>) => void;
  statusBar: ReactNode;
  headerControls: ReactNode;
}

export function MainScreen(props: MainScreenProps) {
  const { slots, sidebarWidth, onSidebarDrag, statusBar, headerControls, relocated, setRelocated } = props;
  const commands = usePageCommands();
  const { selectedFile } = useSelectionPart();
  return (
    <div className="velmo-main flex h-full flex-col">
      <header className="velmo-app-header relative min-h-[85px] border-b border-velmo-border px-4 pb-8 pt-3">
        <div className="flex items-baseline gap-2">
          <h1 className="velmo-app-title font-display text-2xl leading-none">Velmo Search v1.0.0</h1>
          <span className="velmo-app-sub text-xs text-velmo-muted">by Korvane</span>
        </div>
        <div className="mt-2 flex items-center gap-2">{headerControls}</div>
        <div className="pointer-events-none absolute bottom-1 left-4 right-4 [&_[title]]:pointer-events-auto [&_button]:pointer-events-auto [&_[role=dialog]]:pointer-events-auto">
          {statusBar}
        </div>
      </header>
      <div className="flex min-h-0 flex-1">
        <aside className="velmo-sidebar min-h-0 shrink-0 overflow-y-auto" style={{ width: sidebarWidth }}>
          <slots.Sidebar commands={commands.sidebar} relocated={relocated} setRelocated={setRelocated} />
        </aside>
        <div
          className="velmo-sidebar-handle w-1 shrink-0 cursor-col-resize bg-velmo-border"
          title="Drag to resize"
          onPointerDown={onSidebarDrag}
        />
        <main className="flex min-w-0 flex-1 flex-col">
          <div className="border-b border-velmo-border">
            <slots.SearchBar inputRef={props.searchInputRef} dropZoneRef={props.dropZoneRef} />
          </div>
          <ResultsRegion slots={slots} scrollRef={props.resultsScrollRef} density={props.density} stepDensity={props.stepDensity} />
        </main>
      </div>
      {selectedFile && <slots.PreviewPanel />}
    </div>
  );
}

export function StartingScreen() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 text-velmo-muted">
      <span
        className="inline-block h-5 w-5 animate-spin rounded-full border-2 border-velmo-border border-t-velmo-blue"
        aria-hidden="true"
      />
      <p>Starting Velmo Search...</p>
    </div>
  );
}
