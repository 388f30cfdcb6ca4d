// Commands a part of the page offers the others while it is shown: the preview panel's transport and
// view commands, the result list's row commands and the sidebar's. The root creates one set for the
// page; the key handler, the selection and the row gestures call what is attached at the moment.
import { createContext, useContext } from 'react';
import type { ResultRow } from '../results/row';

/** The preview panel's commands for the key handler and the row gestures. */
export interface PreviewKeyCommands {
  playPause(): void;
  stop(): void;
  returnToStart(): void;
  togglePreservePitch(): void;
  resetPitchRate(): void;
  toggleLoop(): void;
  clearRegion(): void;
  zoomWaveIn(): void;
  zoomWaveOut(): void;
  zoomWaveFit(): void;
  toggleWaveNormalize(): void;
  adjustPitch(deltaSemitones: number): void;
  adjustRate(delta: number): void;
  adjustVolume(delta: number): void;
  /** Copies what is heard to the clipboard (absent where the host serves no transfers). */
  copy?(): Promise<void> | void;
  /** Inserts what is heard into the DAW in front (absent where the host serves no transfers). */
  insert?(): Promise<void> | void;
}

/** The result list's commands on rows (the list holds the multi-selection and the favourites). */
export interface RowCommands {
  toggleFavorite(file: ResultRow): void;
  /** Shift+Up/Down: extends the multi-selection from row `from` to row `to`. */
  extendSelectionStep(from: number, to: number): void;
}

/** The sidebar's commands. */
export interface SidebarCommands {
  /** Includes the excluded folder named by the sidebar's refusal notice again; answers whether it did. */
  includeBlockedFolder(): boolean;
}

/** One part's commands while that part is mounted: it attaches them and takes them back when it goes. */
export class CommandSlot<T> {
  private attached: T | null = null;

  /** The commands attached now, or null while their part is not shown. */
  get current(): T | null {
    return this.attached;
  }

  /** Attaches `commands`; the answer takes them back (and leaves a later attachment alone). */
  attach(commands: T): () => void {
    this.attached = commands;
    return () => {
      if (this.attached === commands) this.attached = null;
    };
  }
}

export interface PageCommands {
  readonly preview: CommandSlot<PreviewKeyCommands>;
  readonly rows: CommandSlot<RowCommands>;
  readonly sidebar: CommandSlot<SidebarCommands>;
}

export function createPageCommands(): PageCommands {
  return { preview: new CommandSlot(), rows: new CommandSlot(), sidebar: new CommandSlot() };
}

export const PageCommandsContext = createContext<PageCommands | null>(null);

export function usePageCommands(): PageCommands {
  const commands = useContext(PageCommandsContext);
  if (!commands) throw new Error('usePageCommands() outside a PageCommandsContext provider');
  return commands;
}
