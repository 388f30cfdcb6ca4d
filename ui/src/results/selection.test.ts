import { describe, expect, it } from 'vitest';
import {
  collapseSelectionTo,
  emptySelection,
  extendSelectionStep,
  extendSelectionTo,
  pruneSelection,
  selectedIdsOf,
  selectionTransferSet,
  toggleInSelection,
  type MultiSelection,
} from './selection';

const rows = [10, 11, 12, 13, 14, 15].map((id) => ({ id }));
const ids = (s: MultiSelection) => [...selectedIdsOf(s)].sort((a, b) => a - b);

describe('multi-selection', () => {
  it('click, Ctrl-click, Shift-click, Shift-click again', () => {
    let s = collapseSelectionTo(10);
    s = toggleInSelection(s, 12);
    s = extendSelectionTo(s, rows, 4);
    expect(ids(s)).toEqual([10, 11, 12, 13, 14]);
    s = extendSelectionTo(s, rows, 1);
    // Row 12 stays picked; the range is now rows 0 to 1.
    expect(ids(s)).toEqual([10, 11, 12]);
    expect(s.anchorId).toBe(10);
  });

  it('Ctrl-click without an anchor picks only; the next Shift-click becomes the anchor', () => {
    let s = toggleInSelection(emptySelection, 12);
    expect(s.anchorId).toBeNull();
    s = extendSelectionTo(s, rows, 4);
    expect(ids(s)).toEqual([12, 14]);
    expect(s.anchorId).toBe(14);
  });

  it('toggling a row of the range removes it from the range', () => {
    let s = extendSelectionTo(collapseSelectionTo(10), rows, 3);
    s = toggleInSelection(s, 11);
    expect(ids(s)).toEqual([10, 12, 13]);
  });

  it.each([
    ['no row at the index', collapseSelectionTo(10), 9, 'same'],
    ['anchor gone from the rows', collapseSelectionTo(99), 2, [12, 99]],
  ] as const)('extend: %s', (_n, start, index, expected) => {
    const out = extendSelectionTo(start, rows, index);
    if (expected === 'same') expect(out).toBe(start);
    else expect(ids(out)).toEqual(expected);
  });

  it('Shift+Down from nothing focuses row 0 as anchor, three more select rows 0 to 3', () => {
    let s = extendSelectionStep(emptySelection, rows, 0, 0);
    expect(ids(s)).toEqual([10]);
    expect(s.anchorId).toBe(10);
    for (let i = 1; i <= 3; i++) s = extendSelectionStep(s, rows, i - 1, i);
    expect(ids(s)).toEqual([10, 11, 12, 13]);
  });

  it('prune returns the very same state when nothing left the list', () => {
    const s = extendSelectionTo(collapseSelectionTo(10), rows, 2);
    expect(pruneSelection(s, rows)).toBe(s);
    expect(pruneSelection(emptySelection, [])).toBe(emptySelection);
    const pruned = pruneSelection(s, rows.slice(1));
    expect(ids(pruned)).toEqual([11, 12]);
    expect(pruned.anchorId).toBeNull();
  });

  it.each([
    [[10], null],
    [[14, 10, 12], [10, 12, 14]],
    [[10, 99], 'stale'],
  ] as const)('transfer set of %j', (selected, expected) => {
    const out = selectionTransferSet(new Set(selected), rows);
    expect(Array.isArray(out) ? out.map((r) => r.id) : out).toEqual(expected);
  });
});
