import { describe, expect, it } from 'vitest';
import {
  escapeAction,
  matchesShortcut,
  matchesShortcutAxis,
  shortcutGroups,
  shortcutLabel,
  shortcutLabelFor,
  shortcutTable,
} from './table';

const key = (k: string, o: Partial<KeyboardEvent> = {}) =>
  ({ key: k, code: '', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...o }) as KeyboardEvent;

describe('the table', () => {
  it('holds 48 rows grouped in order, each action once', () => {
    const counts = shortcutGroups.map((g) => shortcutTable.filter((r) => r.group === g).length);
    expect(counts).toEqual([9, 15, 14, 2, 8]);
    expect(new Set(shortcutTable.map((r) => r.action)).size).toBe(48);
    const order = shortcutTable.map((r) => shortcutGroups.indexOf(r.group));
    expect([...order].sort((a, b) => a - b)).toEqual(order);
  });

  it('shows every row as the page labels it', () => {
    const shown = Object.fromEntries(shortcutTable.map((r) => [r.action, shortcutLabel(r)]));
    expect(shown).toMatchObject({
      navDown: '↓',
      extendSelection: 'Shift+↑/↓',
      focusSearch: 'Ctrl+F',
      navHistoryBack: 'Ctrl+[',
      tempPreview: 'Ctrl+Space',
      pauseBackground: 'Shift+Space',
      popLock: 'Ctrl+Shift+L',
      releaseAllLocks: 'Ctrl+Alt+L',
      loadMoreResults: 'Ctrl+Shift+↓',
      escapeClear: 'Esc',
      playPause: 'Space',
      adjustPitchFine: 'Shift+Alt+↑/↓',
      adjustRateCoarse: 'Alt+←/→',
      adjustVolumeFine: 'Shift+Alt+[/]',
      clearRegion: 'Backspace / Del',
      insertToDaw: 'Ctrl+Enter',
      zoomWaveIn: '+ / =',
      zoomRowsIn: 'Ctrl++',
      zoomRowsOut: 'Ctrl+-',
      toggleHelp: '?',
      togglePreferences: 'Ctrl+,',
    });
    expect(shortcutLabelFor('noSuchAction')).toBe('');
  });
});

describe('matchesShortcut', () => {
  it.each([
    // "mod" accepts Ctrl or Meta; "ctrl" wants Ctrl itself and no Meta
    ['focusSearch', key('f', { ctrlKey: true }), true],
    ['focusSearch', key('F', { metaKey: true }), true],
    ['focusSearch', key('f'), false],
    ['focusSearch', key('f', { ctrlKey: true, shiftKey: true }), false],
    ['tempPreview', key(' ', { code: 'Space', ctrlKey: true }), true],
    ['tempPreview', key(' ', { code: 'Space', metaKey: true }), false],
    ['tempPreview', key(' ', { code: 'Space', ctrlKey: true, metaKey: true }), false],
    // a row's code beats its key: the physical L whatever the layout gives
    ['releaseAllLocks', key('¬', { code: 'KeyL', ctrlKey: true, altKey: true }), true],
    ['releaseAllLocks', key('l', { code: 'KeyK', ctrlKey: true, altKey: true }), false],
    ['playPause', key(' ', { code: 'Space' }), true],
    ['playPause', key(' ', { code: 'Space', shiftKey: true }), false],
    // "?" ignores Shift, refuses Ctrl, Meta and Alt
    ['toggleHelp', key('?', { shiftKey: true }), true],
    ['toggleHelp', key('?'), true],
    ['toggleHelp', key('?', { ctrlKey: true }), false],
    ['toggleHelp', key('/', { shiftKey: true }), false],
    ['toggleFavorite', key('f'), true],
    ['toggleFavorite', key('f', { ctrlKey: true }), false],
    ['insertToDaw', key('Enter', { ctrlKey: true }), true],
    ['commitPreview', key('Enter', { ctrlKey: true }), true],
    ['returnToStart', key('Enter', { ctrlKey: true }), false],
    ['noSuchAction', key('x'), false],
    ['adjustPitchCoarse', key('ArrowUp', { altKey: true }), false],
  ])('%s against %o is %s', (action, event, expected) => {
    expect(matchesShortcut(event, action)).toBe(expected);
  });

  it('matches axis rows by key, and the brackets by physical key', () => {
    expect(matchesShortcutAxis(key('ArrowRight', { altKey: true, shiftKey: true }), 'adjustRateFine', 'ArrowRight')).toBe(true);
    expect(matchesShortcutAxis(key('ArrowRight', { altKey: true }), 'adjustRateFine', 'ArrowRight')).toBe(false);
    expect(matchesShortcutAxis(key('“', { code: 'BracketLeft', altKey: true }), 'adjustVolumeCoarse', 'BracketLeft')).toBe(true);
    expect(matchesShortcutAxis(key('ArrowDown', { shiftKey: true }), 'extendSelection', 'ArrowDown')).toBe(true);
    expect(matchesShortcutAxis(key('ArrowDown', { shiftKey: true }), 'focusSearch', 'ArrowDown')).toBe(false);
  });
});

describe('escapeAction', () => {
  it.each([
    [{ searching: true, scoped: true, filtered: true, typing: true }, 'clearSearch'],
    [{ searching: false, scoped: true, filtered: false, typing: true }, 'clearScopeAndFilters'],
    [{ searching: false, scoped: false, filtered: true, typing: false }, 'clearScopeAndFilters'],
    [{ searching: false, scoped: false, filtered: false, typing: true }, 'blurInput'],
    [{ searching: false, scoped: false, filtered: false, typing: false }, 'none'],
  ])('%o -> %s', (state, expected) => expect(escapeAction(state)).toBe(expected));
});
