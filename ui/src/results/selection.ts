// The multi-selection of result rows: rows picked one by one, the current shift range and the anchor
// the range starts from. Every operation returns a new state, or the same state when nothing changes.

export interface MultiSelection {
  picked: ReadonlySet<number>;
  range: ReadonlySet<number>;
  anchorId: number | null;
}

export interface IdRow {
  id: number;
}

export const emptySelection: MultiSelection = Object.freeze({ picked: new Set<number>(), range: new Set<number>(), anchorId: null });

export function selectedIdsOf(state: MultiSelection): Set<number> {
  return new Set([...state.picked, ...state.range]);
}

export function collapseSelectionTo(id: number): MultiSelection {
  return { picked: new Set([id]), range: new Set(), anchorId: id };
}

export function toggleInSelection(state: MultiSelection, id: number): MultiSelection {
  if (state.picked.has(id) || state.range.has(id)) {
    const picked = new Set(state.picked);
    const range = new Set(state.range);
    picked.delete(id);
    range.delete(id);
    return { picked, range, anchorId: state.anchorId };
  }
  return { picked: new Set([...state.picked, id]), range: state.range, anchorId: state.anchorId };
}

export function extendSelectionTo(state: MultiSelection, rows: readonly IdRow[], index: number): MultiSelection {
  const row = rows[index];
  if (!row) return state;
  const anchorIndex = state.anchorId === null ? -1 : rows.findIndex((r) => r.id === state.anchorId);
  if (anchorIndex < 0) {
    return { picked: new Set([...state.picked, row.id]), range: new Set(), anchorId: row.id };
  }
  const [lo, hi] = anchorIndex <= index ? [anchorIndex, index] : [index, anchorIndex];
  const range = new Set<number>();
  for (let i = lo; i <= hi; i++) range.add(rows[i].id);
  return { picked: state.picked, range, anchorId: state.anchorId };
}

export function extendSelectionStep(
  state: MultiSelection,
  rows: readonly IdRow[],
  fromIndex: number,
  toIndex: number,
): MultiSelection {
  const anchored = state.anchorId !== null && rows.some((r) => r.id === state.anchorId);
  if (anchored) return extendSelectionTo(state, rows, toIndex);
  const from = rows[fromIndex];
  const base = from ? { ...state, anchorId: from.id } : state;
  return extendSelectionTo(base, rows, toIndex);
}

export function pruneSelection(state: MultiSelection, rows: readonly IdRow[]): MultiSelection {
  if (state.picked.size === 0 && state.range.size === 0 && state.anchorId === null) return state;
  const ids = new Set(rows.map((r) => r.id));
  const picked = [...state.picked].filter((id) => ids.has(id));
  const range = [...state.range].filter((id) => ids.has(id));
  const anchorId = state.anchorId !== null && ids.has(state.anchorId) ? state.anchorId : null;
  if (picked.length === state.picked.size && range.length === state.range.size && anchorId === state.anchorId) return state;
  return { picked: new Set(picked), range: new Set(range), anchorId };
}

export function selectionTransferSet<R extends IdRow>(selectedIds: ReadonlySet<number>, rows: readonly R[]): R[] | 'stale' | null {
  if (selectedIds.size < 2) return null;
  const chosen = rows.filter((r) => selectedIds.has(r.id));
  return chosen.length === selectedIds.size ? chosen : 'stale';
}
