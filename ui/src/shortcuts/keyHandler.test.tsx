import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { AppRoot } from '../app/AppRoot';
import { useSelection, useSelectionPart, type SelectionPart } from '../app/useSelection';
import { stubLibrary, stubSearch, stubSlots } from '../test/stubSlots';
import { CommandSlot, usePageCommands, type PreviewKeyCommands } from '../app/pageCommands';
import type { SearchApi } from '../search/context';
import type { AppSlots } from '../app/slots';

let fake = new FakeBridge();

// The key handler driven through the real root, with a search state the test controls.
let search: Partial<SearchApi>;
let preview: Partial<PreviewKeyCommands>;
let app!: SelectionPart;

const rows = [
  { id: 1, file_path: '/l/a.wav' },
  { id: 2, file_path: '/l/b.wav' },
  { id: 3, file_path: '/l/c.wav' },
];

let modelReady = true;

function slots(): AppSlots {
  return {
    ...stubSlots,
    useLibrary: () => stubLibrary({ sidecarReady: true, modelReady, paths: ['/l'], status: { file_count: 3 }, removal: null }),
    useSearch: () => ({ ...stubSearch(), ...search }),
    SearchBar: ({ inputRef }) => {
      app = useSelectionPart();
      usePageCommands().preview.attach(preview as PreviewKeyCommands);
      return <input ref={inputRef} type="text" aria-label="Search" />;
    },
  };
}

async function mount() {
  render(<AppRoot bridge={fake} slots={slots()} />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

const press = (key: string, o: Record<string, unknown> = {}, target: Element = document.body) =>
  fireEvent.keyDown(target, { key, ...o });

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
  fake.handle('plugin:updater|check', () => null);
  search = {};
  preview = {};
  modelReady = true;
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
        ...stubSearch(),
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
    render(<AppRoot bridge={fake} slots={s} />);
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

  it.each([
    [true, 'searchAudioPath'],
    [false, 'blockAudioSearchWhileWarming'],
  ] as const)('Ctrl+E with the model ready %s calls %s', async (ready, called) => {
    modelReady = ready;
    const searchAudioPath = vi.fn();
    const blockAudioSearchWhileWarming = vi.fn();
    search = { results: rows, searchAudioPath, blockAudioSearchWhileWarming };
    await mount();
    act(() => app.setFocusedIndex(1));
    press('e', { ctrlKey: true });
    const fns = { searchAudioPath, blockAudioSearchWhileWarming };
    expect(fns[called]).toHaveBeenCalledTimes(1);
    for (const [name, fn] of Object.entries(fns)) if (name !== called) expect(fn).not.toHaveBeenCalled();
    if (ready) expect(searchAudioPath).toHaveBeenCalledWith('/l/b.wav');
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

  it("Ctrl+C on a focused row that is not the previewed one copies that row's file through the root's transfers", async () => {
    const copy = vi.fn();
    preview = { copy };
    fake.handle('missing_source_paths', () => []);
    fake.handle('copy_files_to_clipboard', () => null);
    search = { results: rows };
    await mount();
    act(() => app.select(rows[0], false));
    act(() => app.setFocusedIndex(2));
    press('c', { ctrlKey: true });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(fake.callsOf('copy_files_to_clipboard').map((c) => c.args.paths)).toEqual([['/l/c.wav']]);
    expect(copy).not.toHaveBeenCalled();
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

describe('focused controls keep their keys', () => {
  const controls: Array<[string, () => HTMLElement]> = [
    ['a button', () => Object.assign(document.createElement('button'), { type: 'button' })],
    ['a link', () => Object.assign(document.createElement('a'), { href: '#x' })],
    ['a checkbox', () => Object.assign(document.createElement('input'), { type: 'checkbox' })],
    [
      'a menu item',
      () => {
        const el = document.createElement('div');
        el.setAttribute('role', 'menuitem');
        el.tabIndex = 0;
        return el;
      },
    ],
  ];

  it.each(controls)('Enter and Space on %s are left to it', async (_name, make) => {
    const playPause = vi.fn();
    const returnToStart = vi.fn();
    preview = { playPause, returnToStart };
    await mount();
    act(() => app.select(rows[0], false));
    const el = document.body.appendChild(make());
    el.focus();
    expect(press('Enter', {}, el)).toBe(true);
    expect(press(' ', { code: 'Space' }, el)).toBe(true);
    expect(playPause).not.toHaveBeenCalled();
    expect(returnToStart).not.toHaveBeenCalled();
    el.remove();
    // Elsewhere the page's rules apply.
    press(' ', { code: 'Space' });
    press('Enter');
    expect(playPause).toHaveBeenCalledTimes(1);
    expect(returnToStart).toHaveBeenCalledTimes(1);
  });
});

describe('dialogs', () => {
  it('take the focus, keep Tab inside, turn page shortcuts off and give the focus back', async () => {
    const toggleLoop = vi.fn();
    preview = { toggleLoop };
    await mount();
    const gear = screen.getByRole('button', { name: 'Preferences' });
    gear.focus();
    fireEvent.click(gear);
    const dialog = screen.getByRole('dialog', { name: 'Preferences' });
    expect(dialog.contains(document.activeElement)).toBe(true);

    const inside = [...dialog.querySelectorAll<HTMLElement>('button, input')];
    const first = inside[0];
    const lastOne = inside[inside.length - 1];
    lastOne.focus();
    fireEvent.keyDown(lastOne, { key: 'Tab' });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(lastOne);

    press('l', {}, lastOne);
    press('l');
    expect(toggleLoop).not.toHaveBeenCalled();

    press('Escape', {}, lastOne);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(gear);
    gear.blur();
    press('l');
    expect(toggleLoop).toHaveBeenCalledTimes(1);
  });

  it('the shortcuts dialog scrolls its body under a header that stays put', async () => {
    await mount();
    press('?', { shiftKey: true });
    const dialog = screen.getByRole('dialog', { name: 'Keyboard shortcuts' });
    const body = dialog.querySelector('.velmo-modal-body') as HTMLElement;
    expect(body.className).toMatch(/overflow-y-auto/);
    expect(body.contains(screen.getByRole('button', { name: 'Close' }))).toBe(false);
    expect(body.contains(screen.getByText('Keyboard Shortcuts'))).toBe(false);
  });
});

describe('selection', () => {
  it('a keyboard hold-preview ends when Ctrl comes up, back to the selected file', async () => {
    search = { results: rows };
    await mount();
    act(() => app.select(rows[2], false));
    act(() => app.setFocusedIndex(0));
    press(' ', { code: 'Space', ctrlKey: true });
    expect(app.peekFile?.id).toBe(1);
    fireEvent.keyUp(document.body, { key: 'Control' });
    expect(app.peekFile).toBeNull();
    expect(app.selectedFile?.id).toBe(3);
  });

  it('select() ends a keyboard hold', () => {
    const preview = new CommandSlot<PreviewKeyCommands>();
    const { result } = renderHook(() =>
      useSelection({ preview, resetPitchRateOnSelect: () => false }),
    );
    act(() => result.current.select(rows[0], false));
    act(() => result.current.startHold(rows[1], true));
    expect(result.current.keyboardHold).toBe(true);
    expect(result.current.peekFile?.id).toBe(2);
    act(() => result.current.select(rows[2], true));
    expect(result.current.keyboardHold).toBe(false);
    expect(result.current.peekFile).toBeNull();
  });

  it.each([
    [true, 1],
    [false, 0],
  ])('with resetPitchRateOnSelect %s, moving to another file resets pitch and speed %i time(s)', async (on, times) => {
    window.localStorage.setItem('velmo-reset-pitch-rate-on-select', String(on));
    const resetPitchRate = vi.fn();
    preview = { resetPitchRate };
    await mount();
    act(() => app.select(rows[0], true)); // the first file: nothing to reset
    act(() => app.select(rows[0], true)); // the same file again
    expect(resetPitchRate).not.toHaveBeenCalled();
    act(() => app.select(rows[1], true));
    expect(resetPitchRate).toHaveBeenCalledTimes(times);
    act(() => app.select(null));
    expect(resetPitchRate).toHaveBeenCalledTimes(times);
  });
});
