// Every keyboard shortcut of the window, the labels the page shows for them, and the matcher that
// tests a key event against a row.

export type ShortcutGroup = 'Navigation' | 'Search' | 'Playback' | 'Transfer' | 'View';
export type ShortcutMod = 'mod' | 'ctrl' | 'shift' | 'alt';
export type ShortcutAxis = 'updown' | 'leftright' | 'brackets';

export interface ShortcutRow {
  action: string;
  group: ShortcutGroup;
  label: string;
  key?: string;
  code?: string;
  mods: ShortcutMod[];
  axis?: ShortcutAxis;
  note?: string;
}

export const shortcutGroups: ShortcutGroup[] = ['Navigation', 'Search', 'Playback', 'Transfer', 'View'];

const row = (
  action: string,
  group: ShortcutGroup,
  label: string,
  keys: { key?: string; code?: string; axis?: ShortcutAxis },
  mods: ShortcutMod[] = [],
  note?: string,
): ShortcutRow => ({ action, group, label, ...keys, mods, ...(note ? { note } : {}) });

export const shortcutTable: ShortcutRow[] = [
  row('navDown', 'Navigation', 'Next result (or enter list)', { key: 'ArrowDown' }),
  row('navUp', 'Navigation', 'Previous result (or back to search)', { key: 'ArrowUp' }),
  row('extendSelection', 'Navigation', 'Extend selection to the next / previous result', { axis: 'updown' }, ['shift']),
  row('focusSearch', 'Navigation', 'Jump to search (new search)', { key: 'f' }, ['mod']),
  row('navHistoryBack', 'Navigation', 'Back (previous search)', { key: '[' }, ['mod']),
  row('navHistoryForward', 'Navigation', 'Forward (next search)', { key: ']' }, ['mod']),
  row('tempPreview', 'Navigation', 'Hold: preview arrow-focused row', { code: 'Space' }, ['ctrl']),
  row('commitPreview', 'Navigation', 'Commit hold-preview (while holding)', { key: 'Enter' }, ['ctrl']),
  row('pauseBackground', 'Navigation', 'Play / pause Focused sound', { code: 'Space' }, ['shift']),
  row('lockWithin', 'Search', 'Search within results (lock)', { key: 'l' }, ['mod']),
  row('popLock', 'Search', 'Back out one search-within layer', { key: 'l' }, ['mod', 'shift']),
  row('releaseAllLocks', 'Search', 'Release all search-within layers (keep query)', { key: 'l', code: 'KeyL' }, ['mod', 'alt']),
  row('toggleShuffle', 'Search', 'Toggle randomized order', { key: 's' }, ['mod']),
  row('reRollShuffle', 'Search', 'Re-roll randomized order', { key: 's' }, ['mod', 'shift']),
  row('modeKeyword', 'Search', 'Keyword search mode', { key: '1' }, ['mod']),
  row('modeHybrid', 'Search', 'Hybrid search mode (last blend)', { key: '2' }, ['mod']),
  row('modeSonic', 'Search', 'Sonic search mode', { key: '3' }, ['mod']),
  row('searchSimilarToFocused', 'Search', 'Find sounds similar to the Focused result', { key: 'e' }, ['mod']),
  row('loadMoreResults', 'Search', 'Load more results', { key: 'ArrowDown' }, ['mod', 'shift']),
  row('clearHeard', 'Search', 'Clear heard-result highlights', { key: 'h' }),
  row('toggleFavorite', 'Search', 'Favorite / unfavorite sound', { key: 'f' }),
  row('clearFilters', 'Search', 'Clear property filters', { key: 'x' }, ['mod', 'shift']),
  row('excludeScope', 'Search', 'Exclude the scoped folder, or include the highlighted one again', { key: 'e' }, ['mod', 'shift']),
  row('escapeClear', 'Search', 'Clear search (then scope and filters)', { key: 'Escape' }),
  row('playPause', 'Playback', 'Play arrow-highlighted sound (a selection plays from its start)', { code: 'Space' }),
  row('returnToStart', 'Playback', 'Return to start of selection / file', { key: 'Enter' }),
  row('stopPlayback', 'Playback', 'Stop (park at selection or file start)', { key: '0' }),
  row(
    'toggleFastPreview',
    'Playback',
    'Fast preview mode (click and arrows audition)',
    { key: 'p' },
    ['mod', 'shift'],
    'While enabled, clicking a result plays it immediately and arrow presses audition the rows they land on.',
  ),
  row('adjustPitchCoarse', 'Playback', 'Pitch ± semitone', { axis: 'updown' }, ['alt']),
  row('adjustPitchFine', 'Playback', 'Pitch ± (fine)', { axis: 'updown' }, ['alt', 'shift']),
  row('adjustRateCoarse', 'Playback', 'Speed', { axis: 'leftright' }, ['alt']),
  row('adjustRateFine', 'Playback', 'Speed (fine)', { axis: 'leftright' }, ['alt', 'shift']),
  row('adjustVolumeCoarse', 'Playback', 'Volume', { axis: 'brackets' }, ['alt']),
  row('adjustVolumeFine', 'Playback', 'Volume (fine)', { axis: 'brackets' }, ['alt', 'shift']),
  row('resetPitchRate', 'Playback', 'Reset pitch & speed', { key: 'r' }),
  row('togglePreservePitch', 'Playback', 'Toggle preserve pitch', { key: 'p' }),
  row('toggleLoop', 'Playback', 'Toggle loop (selection or whole file)', { key: 'l' }),
  row('clearRegion', 'Playback', 'Clear selection', { key: 'Backspace' }),
  row('copyClipboard', 'Transfer', 'Copy sound to clipboard', { key: 'c' }, ['mod']),
  row('insertToDaw', 'Transfer', 'Insert sound into focused DAW', { key: 'Enter' }, ['mod']),
  row('zoomWaveIn', 'View', 'Zoom waveform in', { key: '=' }),
  row('zoomWaveOut', 'View', 'Zoom waveform out', { key: '-' }),
  row('zoomWaveFit', 'View', 'Zoom waveform to fit', { key: 'z' }),
  row(
    'toggleWaveNormalize',
    'View',
    'Normalize waveform height (drawing only)',
    { key: 'n' },
    [],
    'Off by default: the waveform draws true amplitude, so a quiet file looks quiet. Drawing only - playback and exports are unchanged.',
  ),
  row('zoomRowsIn', 'View', 'Zoom result rows larger', { key: '+' }, ['mod']),
  row(
    'zoomRowsOut',
    'View',
    'Zoom result rows smaller',
    { key: '-' },
    ['mod'],
    'Also pinch on compatible trackpads, or Ctrl+scroll over the list',
  ),
  row('toggleHelp', 'View', 'Show / hide keyboard shortcuts', { key: '?' }),
  row('togglePreferences', 'View', 'Show / hide preferences', { key: ',' }, ['mod']),
];

export type ShortcutAction = (typeof shortcutTable)[number]['action'];

const byAction = new Map(shortcutTable.map((r) => [r.action, r]));

const MOD_ORDER: ShortcutMod[] = ['ctrl', 'mod', 'shift', 'alt'];
const MOD_NAMES: Record<ShortcutMod, string> = { ctrl: 'Ctrl', mod: 'Ctrl', shift: 'Shift', alt: 'Alt' };

function keyLabel(r: ShortcutRow): string {
  if (r.axis === 'updown') return '↑/↓';
  if (r.axis === 'leftright') return '←/→';
  if (r.axis === 'brackets') return '[/]';
  if (r.code === 'Space') return 'Space';
  const key = r.key ?? r.code ?? '';
  switch (key) {
    case 'ArrowDown':
      return '↓';
    case 'ArrowUp':
      return '↑';
    case 'ArrowLeft':
      return '←';
    case 'ArrowRight':
      return '→';
    case 'Enter':
      return 'Enter';
    case 'Escape':
      return 'Esc';
    case 'Backspace':
      return 'Backspace / Del';
    case '=':
      return '+ / =';
  }
  return [...key].length === 1 ? key.toUpperCase() : key;
}

export function shortcutLabel(r: ShortcutRow): string {
  const parts = MOD_ORDER.filter((m) => r.mods.includes(m)).map((m) => MOD_NAMES[m]);
  parts.push(keyLabel(r));
  return parts.join('+');
}

export function shortcutLabelFor(action: string): string {
  const r = byAction.get(action);
  return r ? shortcutLabel(r) : '';
}

type KeyLike = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>;

function modifiersMatch(e: KeyLike, r: ShortcutRow): boolean {
  if (r.mods.includes('ctrl')) {
    if (!e.ctrlKey || e.metaKey) return false;
  } else if ((e.metaKey || e.ctrlKey) !== r.mods.includes('mod')) {
    return false;
  }
  return e.shiftKey === r.mods.includes('shift') && e.altKey === r.mods.includes('alt');
}

export function matchesShortcut(e: KeyLike, action: string): boolean {
  const r = byAction.get(action);
  if (!r || r.axis) return false;
  if (r.key === '?') return !e.metaKey && !e.ctrlKey && !e.altKey && e.key === '?';
  if (!modifiersMatch(e, r)) return false;
  if (r.code) return e.code === r.code;
  return (e.key ?? '').toLowerCase() === (r.key ?? '').toLowerCase();
}

export function matchesShortcutAxis(e: KeyLike, action: string, keyOrCode: string): boolean {
  const r = byAction.get(action);
  if (!r || !r.axis) return false;
  if (!modifiersMatch(e, r)) return false;
  return r.axis === 'brackets' ? e.code === keyOrCode : e.key === keyOrCode;
}

export type EscapeAction = 'clearSearch' | 'clearScopeAndFilters' | 'blurInput' | 'none';

export function escapeAction(s: { searching: boolean; scoped: boolean; filtered: boolean; typing: boolean }): EscapeAction {
  if (s.searching) return 'clearSearch';
  if (s.scoped || s.filtered) return 'clearScopeAndFilters';
  if (s.typing) return 'blurInput';
  return 'none';
}
