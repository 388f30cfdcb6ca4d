import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeBridge';
import { resetWebLoggerForTests } from '../diagnostics/webLogger';
import { AppRoot } from '../app/AppRoot';
import { placeholderSlots, usePlaceholderSearch } from '../app/placeholders';
import type { AppShared, AppSlots, PreviewHandles, SearchApi } from '../app/slots';

vi.mock('../bridge', async () => (await import('../test/fakeBridge')).bridgeModule);

// The key handler driven through the real root, with a search state the test controls.
let search: Partial<SearchApi>;
let preview: PreviewHandles;
let app!: AppShared;

const rows = [
  { id: 1, file_path: '/l/a.wav' },
  { id: 2, file_path: '/l/b.wav' },
  { id: 3, file_path: '/l/c.wav' },
];

function slots(): AppSlots {
  return {
    ...placeholderSlots,
    useLibrary: () => ({ sidecarReady: true, modelReady: true, paths: ['/l'], status: { file_count: 3 }, removal: null }),
    useSearch: () => ({ ...usePlaceholderSearch(), ...search }),
    SearchBar: ({ app: a }) => {
      app = a;
      a.handles.current.preview = preview;
      return <input ref={a.searchInputRef} type="text" aria-label="Search" />;
    },
  };
}

async function mount() {
  render(<AppRoot slots={slots()} />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

const press = (key: string, o: Record<string, unknown> = {}, target: Element = document.body) =>
  fireEvent.keyDown(target, { key, ...o });

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  resetWebLoggerForTests();
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
  fake.handle('plugin:updater|check', () => null);
  search = {};
  preview = {};
});

afterEach(() => {
  vi.useRealTimers();
  window.localStorage.clear();
});

describe('Escape', () => {
  it('clears the search, then the scope and filters, then leaves the search box', async () => {
    const calls: string[] = [];
    const s = slots();
    s.useSearch = () => {
      const [state, set] = useState({ isSearching: true, scoped: true, filtersActive: true });
      return {
        ...usePlaceholderSearch(),
        ...state,
        clearSearch: () => {
          calls.push('clearSearch');
          set((p) => ({ ...p, isSearching: false }));
        },
        clearScope: () => {
          calls.push('clearScope');
          set((p) => ({ ...p, scoped: false }));
        },
        clearFilters: () => {
          calls.push('clearFilters');
          set((p) => ({ ...p, filtersActive: false }));
        },
      };
    };
    render(<AppRoot slots={s} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const input = screen.getByRole('textbox', { name: 'Search' });
    input.focus();
    press('Escape', {}, input);
    press('Escape', {}, input);
    expect(calls).toEqual(['clearSearch', 'clearScope', 'clearFilters']);
    expect(document.activeElement).toBe(input);
    press('Escape', {}, input);
    expect(document.activeElement).not.toBe(input);
  });

  it('in the preferences dialog closes only the dialog', async () => {
    const clearSearch = vi.fn();
    search = { isSearching: true, clearSearch };
    await mount();
    press(',', { ctrlKey: true });
    expect(screen.getByRole('dialog', { name: 'Preferences' })).toBeInTheDocument();
    press('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(clearSearch).not.toHaveBeenCalled();
  });
});

describe('dialog shortcuts', () => {
  it('"?" typed in the search box stays there; elsewhere it opens the shortcuts', async () => {
    await mount();
    const input = screen.getByRole('textbox', { name: 'Search' });
    input.focus();
    expect(press('?', { shiftKey: true }, input)).toBe(true); // not prevented
    expect(screen.queryByRole('dialog')).toBeNull();
    input.blur();
    press('?', { shiftKey: true });
    expect(screen.getByRole('dialog', { name: 'Keyboard shortcuts' })).toBeInTheDocument();
  });

  it('fast preview toggled by its shortcut updates the open preferences at once', async () => {
    await mount();
    press(',', { ctrlKey: true });
    const box = screen.getByRole('checkbox', { name: 'Fast preview mode (currently off)' });
    expect(box).not.toBeChecked();
    press('P', { ctrlKey: true, shiftKey: true });
    expect(screen.getByRole('checkbox', { name: 'Fast preview mode (currently on)' })).toBeChecked();
  });

  it('Space on a preference checkbox toggles it and plays nothing', async () => {
    const playPause = vi.fn();
    preview = { playPause };
    await mount();
    act(() => app.select(rows[0], false));
    press(',', { ctrlKey: true });
    const box = screen.getByRole('checkbox', { name: /Fast preview mode/ });
    box.focus();
    fireEvent.keyDown(box, { key: ' ', code: 'Space' });
    fireEvent.click(box);
    expect(playPause).not.toHaveBeenCalled();
    expect(screen.getByRole('checkbox', { name: 'Fast preview mode (currently on)' })).toBeChecked();
  });
});

describe('search modes', () => {
  it('Ctrl+2 after Ctrl+1 restores the blend set before (0.6 when none)', async () => {
    let alpha = 0.35;
    const setAlpha = vi.fn((a: number) => (alpha = a));
    search = {
      get alpha() {
        return alpha;
      },
      setAlpha,
    };
    await mount();
    press('1', { ctrlKey: true });
    press('2', { ctrlKey: true });
    press('3', { metaKey: true });
    press('2', { ctrlKey: true });
    expect(setAlpha.mock.calls.map(([a]) => a)).toEqual([0, 0.35, 1, 0.35]);
  });

  it('change nothing while the search is by example', async () => {
    const setAlpha = vi.fn();
    search = { byExample: true, setAlpha };
    await mount();
    press('3', { ctrlKey: true });
    expect(setAlpha).not.toHaveBeenCalled();
  });
});

describe('playback', () => {
  it.each([
    [{ key: 'ArrowRight', altKey: true, shiftKey: true }, 'adjustRate', 0.02],
    [{ key: 'ArrowLeft', altKey: true }, 'adjustRate', -0.1],
    [{ key: 'ArrowUp', altKey: true }, 'adjustPitch', 1],
    [{ key: 'ArrowDown', altKey: true, shiftKey: true }, 'adjustPitch', -0.1],
    [{ key: '”', code: 'BracketRight', altKey: true }, 'adjustVolume', 0.05],
    [{ key: '“', code: 'BracketLeft', altKey: true, shiftKey: true }, 'adjustVolume', -0.01],
  ] as const)('%o calls %s(%d)', async (event, handle, delta) => {
    const fn = vi.fn();
    preview = { [handle]: fn };
    await mount();
    press(event.key, event);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(fn.mock.calls[0][0]).toBeCloseTo(delta);
  });

  it('Ctrl+Enter during a hold-preview commits it and inserts nothing; otherwise stops and inserts', async () => {
    const insert = vi.fn();
    const stop = vi.fn();
    preview = { insert, stop };
    search = { results: rows };
    await mount();
    act(() => app.select(rows[0], false));
    act(() => app.setFocusedIndex(1));
    press(' ', { code: 'Space', ctrlKey: true }); // hold-preview of row 2
    expect(app.peekFile?.id).toBe(2);
    press('Enter', { ctrlKey: true });
    expect(insert).not.toHaveBeenCalled();
    expect(app.selectedFile?.id).toBe(2);
    expect(app.peekFile).toBeNull();
    press('Enter', { ctrlKey: true });
    expect(stop).toHaveBeenCalled();
    expect(insert).toHaveBeenCalledTimes(1);
  });

  it('Ctrl+C with text selected in the search box copies the text, not the sound', async () => {
    const copy = vi.fn();
    preview = { copy };
    await mount();
    act(() => app.select(rows[0], false));
    const input = screen.getByRole('textbox', { name: 'Search' }) as HTMLInputElement;
    input.value = 'rain';
    input.focus();
    input.select();
    expect(press('c', { ctrlKey: true }, input)).toBe(true);
    input.blur();
    press('c', { ctrlKey: true });
    expect(copy).toHaveBeenCalledTimes(1);
  });
});

describe('arrows', () => {
  it('holding Arrow Down in fast preview moves row by row and auditions only where it is released', async () => {
    window.localStorage.setItem('velmo-fast-preview', 'true');
    search = { results: rows };
    await mount();
    press('ArrowDown', { repeat: true });
    press('ArrowDown', { repeat: true });
    press('ArrowDown', { repeat: true });
    expect(app.focusedIndex).toBe(2);
    expect(app.selectedFile).toBeNull();
    fireEvent.keyUp(document.body, { key: 'ArrowDown' });
    expect(app.selectedFile?.id).toBe(3);
  });

  it('Arrow Up from the first row goes back to the search box', async () => {
    search = { results: rows };
    await mount();
    press('ArrowDown');
    expect(app.focusedIndex).toBe(0);
    press('ArrowUp');
    expect(app.focusedIndex).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Search' }));
  });

  it('Shift+Down extends the multi-selection', async () => {
    search = { results: rows };
    await mount();
    press('ArrowDown');
    press('ArrowDown', { shiftKey: true });
    press('ArrowDown', { shiftKey: true });
    expect([...app.multiSelection].sort()).toEqual([1, 2, 3]);
    expect(app.focusedIndex).toBe(2);
  });
});
