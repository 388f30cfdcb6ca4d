// Which result is in the preview panel and how hold-preview works: the selected file, the peek file
// of a running hold-preview, auto play, the keyboard hold, and the hand-over from a session restore;
// with them the row marks the list, the keyboard and the panel share (the focused row, the heard rows,
// the root's copy of the multi-selection, whether the previewed file plays). The root creates it and
// provides it through `SelectionContext`.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { PreviewSection } from '../recovery/sessionRecovery';
import type { ResultRow } from '../results/row';
import type { CommandSlot, PreviewKeyCommands } from './pageCommands';

export interface SelectionModel {
  selectedFile: ResultRow | null;
  peekFile: ResultRow | null;
  autoPlay: boolean;
  /** A hold-preview started from the keyboard; it ends when its keys are released. */
  keyboardHold: boolean;
  restorePreview: PreviewSection | null;
  restoredSelection: number | null;
  select(file: ResultRow | null, autoPlay?: boolean): void;
  startHold(file: ResultRow, fromKeyboard?: boolean): void;
  endHold(commit: boolean): void;
  /** The session restore's selection, with the preview settings that belong to it. */
  restoreSelection(file: ResultRow, preview: PreviewSection | null): void;
}

/** The selection with the row marks that go with it. */
export interface SelectionPart extends SelectionModel {
  /** The row the keyboard moved to, when it is not the selected row. */
  focusedIndex: number | null;
  setFocusedIndex(i: number | null): void;
  /** Rows heard in this search. */
  auditionedIds: ReadonlySet<number>;
  setAuditionedIds(ids: Set<number>): void;
  /** The root's copy of the result list's multi-selection (for the shortcuts and transfers). */
  multiSelection: ReadonlySet<number>;
  setMultiSelection(ids: Set<number>): void;
  /** The selected or held file plays (the preview panel reports it). */
  playing: boolean;
  setPlaying(playing: boolean): void;
}

export const SelectionContext = createContext<SelectionPart | null>(null);

export function useSelectionPart(): SelectionPart {
  const part = useContext(SelectionContext);
  if (!part) throw new Error('useSelectionPart() outside a SelectionContext provider');
  return part;
}

export interface SelectionDeps {
  /** The preview panel's commands (pitch and speed start over on another file). */
  preview: CommandSlot<PreviewKeyCommands>;
  /** The `resetPitchRateOnSelect` preference, read when the selected file changes. */
  resetPitchRateOnSelect(): boolean;
}

export function useSelection({ preview, resetPitchRateOnSelect }: SelectionDeps): SelectionPart {
  const [focusedIndex, setFocusedIndex] = useState<number | null>(null);
  const [auditionedIds, setAuditionedIds] = useState<Set<number>>(() => new Set());
  const [multiSelection, setMultiSelection] = useState<Set<number>>(() => new Set());
  const [playing, setPlaying] = useState(false);
  const [selectedFile, setSelectedFile] = useState<ResultRow | null>(null);
  const [peekFile, setPeekFile] = useState<ResultRow | null>(null);
  const [autoPlay, setAutoPlay] = useState(true);
  const [keyboardHold, setKeyboardHold] = useState(false);
  const [restorePreview, setRestorePreview] = useState<PreviewSection | null>(null);
  const [restoredSelection, setRestoredSelection] = useState<number | null>(null);

  const held = useRef<{ selected: ResultRow | null; peek: ResultRow | null }>({ selected: null, peek: null });
  held.current = { selected: selectedFile, peek: peekFile };
  const deps = useRef({ preview, resetPitchRateOnSelect });
  deps.current = { preview, resetPitchRateOnSelect };

  const select = useCallback((file: ResultRow | null, auto = true) => {
    // Another file is not playing yet. Set in the same batch as the selection: the earlier file's
    // own report that it stopped may render after this input, and a double click's activation
    // that reads the selection must not take the earlier file's playing for the new one's.
    if (file?.id !== held.current.selected?.id) setPlaying(false);
    setPeekFile(null);
    setKeyboardHold(false);
    setAutoPlay(auto);
    setSelectedFile(file);
    setFocusedIndex(null);
  }, []);

  const startHold = useCallback((file: ResultRow, fromKeyboard = false) => {
    const { selected, peek } = held.current;
    if (fromKeyboard) setKeyboardHold(true);
    if (file.id === selected?.id || file.id === peek?.id) return;
    setPeekFile(file);
    if (!selected) {
      setSelectedFile(file);
      setAutoPlay(false);
    }
  }, []);

  const endHold = useCallback(
    (commit: boolean) => {
      setKeyboardHold(false);
      const peek = held.current.peek;
      if (!peek) return;
      setPeekFile(null);
      if (commit) select(peek, true);
    },
    [select],
  );

  const restoreSelection = useCallback((file: ResultRow, preview: PreviewSection | null) => {
    setSelectedFile(file);
    setAutoPlay(false);
    setRestoredSelection(file.id);
    setRestorePreview(preview);
  }, []);

  // A different file than before: pitch and speed start over (by preference), and the restore's
  // settings no longer apply.
  const lastId = useRef<number | null>(null);
  const selectedId = selectedFile?.id ?? null;
  useEffect(() => {
    const previous = lastId.current;
    lastId.current = selectedId;
    if (previous !== null && selectedId !== null && previous !== selectedId && deps.current.resetPitchRateOnSelect()) {
      deps.current.preview.current?.resetPitchRate();
    }
  }, [selectedId]);
  useEffect(() => {
    if (restoredSelection === null || selectedId === null || selectedId === restoredSelection) return;
    setRestoredSelection(null);
    setRestorePreview(null);
  }, [selectedId, restoredSelection]);

  return useMemo(
    () => ({
      selectedFile,
      peekFile,
      autoPlay,
      keyboardHold,
      restorePreview,
      restoredSelection,
      select,
      startHold,
      endHold,
      restoreSelection,
      focusedIndex,
      setFocusedIndex,
      auditionedIds,
      setAuditionedIds,
      multiSelection,
      setMultiSelection,
      playing,
      setPlaying,
    }),
    [selectedFile, peekFile, autoPlay, keyboardHold, restorePreview, restoredSelection, select, startHold, endHold, restoreSelection, focusedIndex, auditionedIds, multiSelection, playing],
  );
}
