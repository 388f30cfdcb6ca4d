// The window's one key handler: the rules are tried in a fixed order and the first that matches acts.
import { escapeAction, matchesShortcut, matchesShortcutAxis } from './table';
import type { RefObject } from 'react';
import type { PageCommands, PreviewKeyCommands } from '../app/pageCommands';
import type { SelectionPart } from '../app/useSelection';
import type { PreferencesApi } from '../prefs/preferences';
import type { ResultRow } from '../results/row';
import type { SearchApi } from '../search/context';
import type { TransferCommands } from '../transfer/useTransfers';

/** What the key handler reads and acts on, as it is when a key arrives. */
export interface KeyContext
  extends Pick<
    SelectionPart,
    'selectedFile' | 'focusedIndex' | 'setFocusedIndex' | 'select' | 'multiSelection' | 'setMultiSelection' | 'setAuditionedIds'
  > {
  search: SearchApi;
  library: { modelReady: boolean };
  prefs: PreferencesApi;
  /** The commands of the preview panel, the result list and the sidebar while they are shown. */
  commands: PageCommands;
  /** The transfers of rows, or null where the host serves none. */
  transfers: TransferCommands | null;
  notify(message: string, ok: boolean): void;
  searchInputRef: RefObject<HTMLInputElement>;
  stepDensity(delta: number): void;
  dialogsOpen: { shortcuts: boolean; update: boolean; preferences: boolean };
  toggleShortcuts(): void;
  togglePreferences(): void;
  /** A hold-preview is running. */
  holdActive: boolean;
  /** The running hold-preview was started from the keyboard. */
  keyboardHold?: boolean;
  startHold(file: ResultRow, fromKeyboard?: boolean): void;
  endHold(commit: boolean): void;
}

export interface KeyHandler {
  onKeyDown(e: KeyboardEvent): void;
  onKeyUp(e: KeyboardEvent): void;
}

function isTypingElement(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    const t = (el.type || 'text').toLowerCase();
    return ['text', 'search', 'number', 'email', 'url', 'tel', 'password'].includes(t);
  }
  return false;
}

function controlOwnsArrows(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement && el.type === 'range') return true;
  if ((el as HTMLElement).isContentEditable) return true;
  return !!el.closest('[role="dialog"], [role="menu"], [role="listbox"]');
}

const ARROWS = new Set(['ArrowDown', 'ArrowUp', 'ArrowLeft', 'ArrowRight']);

const NATIVE_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color']);
const NATIVE_ROLES = new Set([
  'button',
  'link',
  'checkbox',
  'radio',
  'switch',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'option',
  'tab',
  'slider',
]);

/**
 * The focused element acts on Enter and Space itself: buttons and links activate, checkboxes and
 * radio buttons toggle, selects open, and menus, list boxes and dialogs own their keys.
 */
export function keepsNativeKeys(el: Element | null): boolean {
  if (!el || el === document.body || el === document.documentElement) return false;
  if (el instanceof HTMLButtonElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLAnchorElement && el.hasAttribute('href')) return true;
  if (el instanceof HTMLInputElement && NATIVE_INPUTS.has(el.type)) return true;
  if (el.tagName === 'SUMMARY') return true;
  const role = el.getAttribute('role');
  if (role && NATIVE_ROLES.has(role)) return true;
  return !!el.closest('[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]');
}

/** A modal dialog is open: the page behind it takes no shortcuts. */
function modalOpen(ctx: KeyContext): boolean {
  const { shortcuts, update, preferences } = ctx.dialogsOpen;
  return shortcuts || update || preferences || document.querySelector('[aria-modal="true"]') !== null;
}

export function createKeyHandler(getCtx: () => KeyContext): KeyHandler {
  let lastBlend = 0.6;
  let rememberedRow: number | null = null;
  // Which element the last Tab moved the focus to: a control inside a result row keeps Enter and
  // Space only while the user reached it that way. A row's button that took the focus from a click
  // must not take the list's keys; Space and Enter then act on the rows.
  let tabFrom: Element | null | undefined;
  let tabReached: Element | null = null;
  const rowControlTakesKeys = (el: Element | null) => !el || !el.closest('.velmo-result-row') || el === tabReached;

  const fireAndForget = (p: Promise<unknown> | void, ctx: KeyContext, suffix: string | null) => {
    if (!p) return;
    p.catch((err) => {
      if (suffix === null) return;
      const text = err instanceof Error ? err.message : String(err);
      if (/cancel/i.test(text)) return;
      ctx.notify(text + suffix, false);
    });
  };

  const focusInput = (ctx: KeyContext) => {
    const input = ctx.searchInputRef.current;
    input?.focus();
    input?.select();
  };

  const auditionRow = (ctx: KeyContext, index: number, repeat: boolean) => {
    if (!ctx.prefs.values.fastPreview) return;
    if (repeat) {
      rememberedRow = index;
      return;
    }
    const row = ctx.search.results[index];
    if (row && row.id !== ctx.selectedFile?.id) ctx.select(row, true);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const ctx = getCtx();
    const { search } = ctx;
    const active = document.activeElement;
    if (tabFrom !== undefined) {
      if (active !== tabFrom) tabReached = active;
      tabFrom = undefined;
    }
    if (e.key === 'Tab') tabFrom = active;
    const typing = isTypingElement(active);
    const slider = active instanceof HTMLInputElement && active.type === 'range';
    const arrowsOwned = controlOwnsArrows(active);
    const results = search.results;
    const selectedIndex = ctx.selectedFile ? results.findIndex((r) => r.id === ctx.selectedFile?.id) : -1;
    const currentRow = ctx.focusedIndex ?? (selectedIndex >= 0 ? selectedIndex : null);
    // Commands of parts that are not shown are absent: their keys do nothing and are left to the page.
    const preview: Partial<PreviewKeyCommands> = ctx.commands.preview.current ?? {};
    const transfer: Partial<TransferCommands> = ctx.transfers ?? {};
    const rowCommands = ctx.commands.rows.current;
    const sidebar = ctx.commands.sidebar.current;
    const act = () => e.preventDefault();
    const m = (action: string) => matchesShortcut(e, action);

    // Enter and Space on a focused button, link, checkbox or menu do what that control does.
    const activation = (e.key === 'Enter' || e.code === 'Space') && !e.ctrlKey && !e.metaKey && !e.altKey;
    if (activation && keepsNativeKeys(active) && rowControlTakesKeys(active)) return;

    // While a modal dialog is open only the dialog toggles and the fast-preview preference (shown
    // in the preferences dialog) answer; everything else would act on the page behind it.
    if (modalOpen(ctx)) {
      if (m('toggleHelp') && !typing) {
        act();
        ctx.toggleShortcuts();
      } else if (m('togglePreferences')) {
        act();
        ctx.togglePreferences();
      } else if (m('toggleFastPreview')) {
        act();
        ctx.prefs.togglePreference('fastPreview');
      }
      return;
    }

    // 1-5: search navigation
    if (m('focusSearch')) {
      act();
      ctx.setFocusedIndex(null);
      focusInput(ctx);
      return;
    }
    if (m('navHistoryBack')) {
      act();
      search.goBack();
      return;
    }
    if (m('navHistoryForward')) {
      act();
      search.goForward();
      return;
    }
    if (m('lockWithin')) {
      if (!search.isSearching) return;
      act();
      focusInput(ctx);
      const byExample = search.byExample;
      search.pushLock();
      if (byExample) requestAnimationFrame(() => focusInput(ctx));
      return;
    }
    if (m('popLock')) {
      act();
      search.popLock();
      return;
    }
    if (m('releaseAllLocks')) {
      act();
      search.releaseLock();
      return;
    }
    // 6
    if (m('loadMoreResults') && !typing) {
      act();
      if (search.hasMore && !search.loading) search.loadMore();
      return;
    }
    // 7: copy
    if (m('copyClipboard') && !typing) {
      const selection = window.getSelection?.();
      if (selection && selection.toString() !== '') return;
      act();
      if (ctx.multiSelection.size >= 2) {
        const files = results.filter((r) => ctx.multiSelection.has(r.id));
        fireAndForget(transfer.copyFiles?.(files), ctx, null);
      } else if (ctx.selectedFile && (ctx.focusedIndex === null || results[ctx.focusedIndex]?.id === ctx.selectedFile.id)) {
        fireAndForget(preview.copy?.(), ctx, null);
      } else if (ctx.focusedIndex !== null && results[ctx.focusedIndex]) {
        fireAndForget(transfer.copyFile?.(results[ctx.focusedIndex]), ctx, ' - nothing was copied');
      }
      return;
    }
    // 8: insert into the DAW
    if (m('insertToDaw') && !typing) {
      act();
      if (ctx.holdActive) {
        ctx.endHold(true);
        return;
      }
      preview.stop?.();
      if (ctx.multiSelection.size >= 2) {
        const files = results.filter((r) => ctx.multiSelection.has(r.id));
        fireAndForget(transfer.insertFiles?.(files, ctx.prefs.values.multiTransferPitchRate), ctx, null);
      } else if (ctx.selectedFile && (ctx.focusedIndex === null || results[ctx.focusedIndex]?.id === ctx.selectedFile.id)) {
        fireAndForget(preview.insert?.(), ctx, null);
      } else if (ctx.focusedIndex !== null && results[ctx.focusedIndex]) {
        fireAndForget(
          transfer.insertFiles?.([results[ctx.focusedIndex]], ctx.prefs.values.multiTransferPitchRate),
          ctx,
          null,
        );
      }
      return;
    }
    // 9: Escape
    if (m('escapeClear')) {
      const { shortcuts, update, preferences } = ctx.dialogsOpen;
      if (shortcuts || update || preferences) return;
      if (typing && active !== ctx.searchInputRef.current) return;
      const what = escapeAction({
        searching: search.isSearching || search.isLocked,
        scoped: search.scoped,
        filtered: search.filtersActive,
        typing,
      });
      if (what === 'none') return;
      act();
      if (what === 'clearSearch') search.clearSearch();
      else if (what === 'clearScopeAndFilters') {
        if (search.scoped) search.clearScope();
        if (search.filtersActive) search.clearFilters();
      } else (active as HTMLElement | null)?.blur();
      return;
    }
    // 10, 11: dialogs
    if (m('toggleHelp') && !typing) {
      act();
      ctx.toggleShortcuts();
      return;
    }
    if (m('togglePreferences')) {
      act();
      ctx.togglePreferences();
      return;
    }
    // 12
    for (const [action, handle] of [
      ['togglePreservePitch', preview.togglePreservePitch],
      ['resetPitchRate', preview.resetPitchRate],
      ['toggleLoop', preview.toggleLoop],
    ] as const) {
      if (m(action) && !typing && handle) {
        act();
        handle();
        return;
      }
    }
    // 13
    if ((e.key === 'Backspace' || e.key === 'Delete') && !typing && preview.clearRegion) {
      act();
      preview.clearRegion();
      return;
    }
    // 14: waveform zoom
    const plainPlus = e.key === '+' && !e.metaKey && !e.ctrlKey && !e.altKey;
    if ((m('zoomWaveIn') || plainPlus) && !typing && preview.zoomWaveIn) {
      act();
      preview.zoomWaveIn();
      return;
    }
    for (const [action, handle] of [
      ['zoomWaveOut', preview.zoomWaveOut],
      ['zoomWaveFit', preview.zoomWaveFit],
      ['toggleWaveNormalize', preview.toggleWaveNormalize],
    ] as const) {
      if (m(action) && !typing && handle) {
        act();
        handle();
        return;
      }
    }
    // 15: row density
    if ((e.metaKey || e.ctrlKey) && !e.altKey && (e.key === '=' || e.key === '+')) {
      act();
      ctx.stepDensity(-1);
      return;
    }
    if (m('zoomRowsOut')) {
      act();
      ctx.stepDensity(1);
      return;
    }
    // 16: randomized order
    if (m('toggleShuffle')) {
      act();
      search.toggleRandomize();
      return;
    }
    if (m('reRollShuffle')) {
      act();
      if (search.randomize) search.reRoll();
      else search.toggleRandomize();
      return;
    }
    // 17: blend modes
    for (const [action, target] of [
      ['modeKeyword', 0],
      ['modeHybrid', null],
      ['modeSonic', 1],
    ] as const) {
      if (!m(action)) continue;
      act();
      if (search.byExample) return;
      if (search.alpha > 0 && search.alpha < 1) lastBlend = search.alpha;
      search.setAlpha(target === null ? lastBlend : target);
      return;
    }
    // 18
    if (m('searchSimilarToFocused')) {
      act();
      const row = (ctx.focusedIndex !== null ? results[ctx.focusedIndex] : null) ?? ctx.selectedFile;
      // The same gate as a dropped file: while the sound model loads, the search bar says so instead.
      if (!row) return;
      if (!ctx.library.modelReady) search.blockAudioSearchWhileWarming();
      else search.searchAudioPath(row.file_path);
      return;
    }
    // 19
    if (m('clearFilters')) {
      act();
      search.clearFilters();
      return;
    }
    // 20
    if (m('excludeScope') && !typing) {
      act();
      if (search.folderScoped) search.excludeScopedFolders();
      else sidebar?.includeBlockedFolder();
      return;
    }
    // 21
    if (m('toggleFastPreview')) {
      act();
      ctx.prefs.togglePreference('fastPreview');
      return;
    }
    // 22
    if (m('clearHeard') && !typing) {
      act();
      ctx.setAuditionedIds(new Set());
      return;
    }
    // 23
    if (m('toggleFavorite') && !typing) {
      const row = ctx.selectedFile ?? (ctx.focusedIndex !== null ? results[ctx.focusedIndex] : null);
      act();
      if (row) rowCommands?.toggleFavorite(row);
      return;
    }
    // 24
    if (m('stopPlayback') && !typing && preview.stop) {
      act();
      preview.stop();
      return;
    }
    // 25: fine and coarse adjustments with Alt
    if (e.altKey && !e.metaKey && !e.ctrlKey && !typing) {
      const fine = e.shiftKey;
      let done = false;
      if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && preview.adjustPitch) {
        preview.adjustPitch((e.key === 'ArrowUp' ? 1 : -1) * (fine ? 0.1 : 1));
        done = true;
      } else if ((e.key === 'ArrowRight' || e.key === 'ArrowLeft') && preview.adjustRate) {
        preview.adjustRate((e.key === 'ArrowRight' ? 1 : -1) * (fine ? 0.02 : 0.1));
        done = true;
      } else if ((e.code === 'BracketRight' || e.code === 'BracketLeft') && preview.adjustVolume) {
        preview.adjustVolume((e.code === 'BracketRight' ? 1 : -1) * (fine ? 0.01 : 0.05));
        done = true;
      }
      if (done) {
        act();
        return;
      }
    }
    // 26
    if (m('pauseBackground') && !typing) {
      act();
      if (ctx.selectedFile) preview.playPause?.();
      return;
    }
    // 27: Space
    if (e.code === 'Space' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !typing) {
      act();
      if (ctx.holdActive) {
        ctx.endHold(true);
        return;
      }
      if (ctx.focusedIndex !== null && results[ctx.focusedIndex]) {
        const row = results[ctx.focusedIndex];
        if (row.id === ctx.selectedFile?.id) preview.playPause?.();
        else ctx.select(row, true);
      } else if (ctx.selectedFile) {
        preview.playPause?.();
      }
      return;
    }
    // 28
    if (m('tempPreview') && !typing) {
      act();
      if (e.repeat) return;
      if (ctx.focusedIndex !== null && results[ctx.focusedIndex]) ctx.startHold(results[ctx.focusedIndex], true);
      return;
    }
    // 29
    if (slider) return;
    // 30: extend the selection
    if (!typing && !arrowsOwned && results.length > 0) {
      for (const k of ['ArrowDown', 'ArrowUp']) {
        if (!matchesShortcutAxis(e, 'extendSelection', k)) continue;
        act();
        const next =
          currentRow === null ? 0 : Math.max(0, Math.min(results.length - 1, currentRow + (k === 'ArrowDown' ? 1 : -1)));
        const from = currentRow ?? next;
        if (rowCommands) {
          rowCommands.extendSelectionStep(from, next);
          ctx.setFocusedIndex(next);
          return;
        }
        const ids = new Set(ctx.multiSelection);
        const [lo, hi] = from <= next ? [from, next] : [next, from];
        for (let i = lo; i <= hi; i++) ids.add(results[i].id);
        ctx.setMultiSelection(ids);
        ctx.setFocusedIndex(next);
        return;
      }
    }
    // 31, 32: arrows
    const plainArrow = !e.shiftKey && !e.altKey && (!typing || (!e.metaKey && !e.ctrlKey));
    if (e.key === 'ArrowDown' && plainArrow && results.length > 0 && !arrowsOwned) {
      if (typing) {
        if (active !== ctx.searchInputRef.current) return;
        act();
        (active as HTMLElement).blur();
        ctx.setFocusedIndex(0);
        auditionRow(ctx, 0, e.repeat);
        return;
      }
      act();
      const next = currentRow === null ? 0 : Math.min(results.length - 1, currentRow + 1);
      ctx.setFocusedIndex(next);
      auditionRow(ctx, next, e.repeat);
      return;
    }
    if (e.key === 'ArrowUp' && plainArrow && !typing && !arrowsOwned) {
      act();
      if (currentRow === null || currentRow === 0) {
        ctx.setFocusedIndex(null);
        focusInput(ctx);
      } else {
        ctx.setFocusedIndex(currentRow - 1);
        auditionRow(ctx, currentRow - 1, e.repeat);
      }
      return;
    }
    // 33: Enter
    if (e.key === 'Enter' && !e.metaKey && !e.ctrlKey && !typing) {
      act();
      if (ctx.holdActive) ctx.endHold(true);
      else preview.returnToStart?.();
    }
  };

  const onKeyUp = (e: KeyboardEvent) => {
    const ctx = getCtx();
    if (ARROWS.has(e.key) && rememberedRow !== null) {
      const index = rememberedRow;
      rememberedRow = null;
      const row = ctx.search.results[index];
      if (row && row.id !== ctx.selectedFile?.id) ctx.select(row, true);
      return;
    }
    if ((e.code === 'Space' || e.key === 'Control') && (ctx.holdActive || ctx.keyboardHold)) ctx.endHold(false);
  };

  return { onKeyDown, onKeyUp };
}
