import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { emptyFavorites } from '../favourites/model';
import type { SidecarResult } from '../search/useSearchState';
import { ResultsList, type ResultsListProps } from './ResultsList';
import { FakeBridge } from '../test/fakeBridge';
import { pageWrapper, testServices } from '../test/pageServices';
import { channelsText, durationLabel, libraryLine, matchBadge, rateText } from './rowText';

let fake = new FakeBridge();

const rows: SidecarResult[] = [1, 2, 3].map((id) => ({
  id,
  file_path: `/lib/SFX/Drums/k${id}.wav`,
  relative_path: `Drums/k${id}.wav`,
  library_root: '/lib/SFX',
  duration_seconds: 1.5,
  sample_rate: 44100,
  channels: 2,
  score: 1,
  semantic_score: id === 1 ? 0.5 : 0,
  matched_fields: id === 3 ? [] : ['name', 'tags'],
}));

let services: ReturnType<typeof testServices>;

function setup(extra: Partial<ResultsListProps> = {}) {
  const cb = {
    onSelect: vi.fn(),
    onPreview: vi.fn(),
    onActivate: vi.fn(),
    onTempPreview: vi.fn(),
    onEndTempPreview: vi.fn(),
    onPlayPause: vi.fn(),
    onToggleFavorite: vi.fn(),
    onToggleSelect: vi.fn(),
    onExtendSelect: vi.fn(),
    onCollapseSelect: vi.fn(),
  };
  const view = render(
    <ResultsList
      results={rows}
      activeFileId={null}
      auditionedIds={new Set([2])}
      unavailableSources={new Map([[3, 'missing' as const]])}
      favorites={emptyFavorites()}
      selectedIds={new Set()}
      {...cb}
      {...extra}
    />,
    { wrapper: pageWrapper(services) },
  );
  const row = (id: number) => view.container.querySelector(`[data-file-id="${id}"]`) as HTMLElement;
  return { cb, view, row };
}

// The list with no state of its own beyond `extra`, every callback a fresh mock (for rerenders).
const plainList = (extra: Partial<ResultsListProps> = {}) => (
  <ResultsList
    results={rows}
    activeFileId={null}
    auditionedIds={new Set()}
    unavailableSources={new Map()}
    favorites={emptyFavorites()}
    selectedIds={new Set()}
    onSelect={vi.fn()}
    onPreview={vi.fn()}
    onActivate={vi.fn()}
    onTempPreview={vi.fn()}
    onEndTempPreview={vi.fn()}
    onPlayPause={vi.fn()}
    onToggleFavorite={vi.fn()}
    onToggleSelect={vi.fn()}
    onExtendSelect={vi.fn()}
    onCollapseSelect={vi.fn()}
    {...extra}
  />
);

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  services = testServices({ bridge: fake });
});
afterEach(() => vi.useRealTimers());

const press = (el: HTMLElement, x = 10, y = 10, mods: Record<string, boolean> = {}) =>
  fireEvent.pointerDown(el, { button: 0, clientX: x, clientY: y, ...mods });

describe('row gestures', () => {
  it('holding 160 ms previews; releasing ends it without selecting', () => {
    const { cb, row } = setup();
    press(row(1));
    act(() => vi.advanceTimersByTime(159));
    expect(cb.onTempPreview).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(cb.onTempPreview).toHaveBeenCalledWith(rows[0]);
    fireEvent.pointerUp(row(1), { clientX: 10, clientY: 10 });
    expect(cb.onEndTempPreview).toHaveBeenCalledTimes(1);
    expect(cb.onPreview).not.toHaveBeenCalled();
  });

  it('moving 7 px before the hold cancels it and the release is no click', () => {
    const { cb, row } = setup();
    press(row(1));
    fireEvent.pointerMove(row(1), { clientX: 17, clientY: 10 });
    act(() => vi.advanceTimersByTime(500));
    fireEvent.pointerUp(row(1), { clientX: 17, clientY: 10 });
    expect(cb.onTempPreview).not.toHaveBeenCalled();
    expect(cb.onPreview).not.toHaveBeenCalled();
  });

  it.each([
    [{ shiftKey: true }, 'onExtendSelect'],
    [{ ctrlKey: true }, 'onToggleSelect'],
    [{ metaKey: true }, 'onToggleSelect'],
    [{}, 'onPreview'],
  ] as const)('a click with %j calls %s and a modifier never holds', (mods, name) => {
    const { cb, row } = setup();
    press(row(2), 10, 10, mods);
    act(() => vi.advanceTimersByTime(100));
    fireEvent.pointerUp(row(2), { clientX: 12, clientY: 12, ...mods });
    expect(cb[name]).toHaveBeenCalledWith(rows[1], 1);
    if (Object.keys(mods).length) {
      act(() => vi.advanceTimersByTime(500));
      expect(cb.onTempPreview).not.toHaveBeenCalled();
    }
  });

  it('the play button plays another row or toggles the active one; the star toggles the favourite', () => {
    const { cb, row, view } = setup({ activeFileId: 1, isPlaying: true });
    fireEvent.click(row(2).querySelector('.velmo-row-play')!);
    expect(cb.onSelect).toHaveBeenCalledWith(rows[1]);
    const play = row(1).querySelector('.velmo-row-play')!;
    expect(play.hasAttribute('data-playing')).toBe(true);
    fireEvent.click(play);
    expect(cb.onPlayPause).toHaveBeenCalledTimes(1);
    fireEvent.click(view.getAllByTitle('Add to Favorites (F)')[0]);
    expect(cb.onToggleFavorite).toHaveBeenCalledWith(rows[0]);
    expect(cb.onPreview).not.toHaveBeenCalled();
  });

  it('marks rows with their state and shows the selection bar only for two or more', () => {
    const one = setup({ activeFileId: 1, selectedIds: new Set([1]), focusedIndex: 2 });
    expect(one.row(1).hasAttribute('data-active')).toBe(true);
    expect(one.row(2).hasAttribute('data-auditioned')).toBe(true);
    expect(one.row(3).hasAttribute('data-focused')).toBe(true);
    expect(one.view.container.querySelector('.velmo-row-selectbar')).toBeNull();
    one.view.unmount();
    const two = setup({ selectedIds: new Set([1, 3]) });
    expect(two.view.container.querySelectorAll('[data-selected]')).toHaveLength(2);
    expect(two.row(3).textContent).toContain('missing');
  });

  it('keeps the dotted line above a row once it was active, previewed or focused', () => {
    const { view, row } = setup();
    const rerender = (extra: Partial<ResultsListProps>) => view.rerender(plainList(extra));
    for (const extra of [{ activeFileId: 2 }, { previewFileId: 2 }, { focusedIndex: 1 }]) {
      rerender(extra);
      rerender({});
      expect(row(2).style.borderTop).toBe('1px dotted rgb(38, 38, 46)');
      expect(row(2).style.borderBottom).toBe('1px solid transparent');
    }
  });
});

describe('copy button', () => {
  const copyButton = (row: HTMLElement) => row.querySelector('.velmo-row-copy') as HTMLButtonElement | null;

  it('is absent while no copy handler exists', () => {
    const { row } = setup();
    expect(copyButton(row(1))).toBeNull();
  });

  it('shows the check only once the copy is done, and says so when nothing was copied', async () => {
    let finish!: () => void;
    let fail!: (e: Error) => void;
    const onCopyFile = vi
      .fn()
      .mockImplementationOnce(() => new Promise<void>((r) => (finish = r)))
      .mockImplementationOnce(() => new Promise<void>((_r, f) => (fail = f)));
    const { row } = setup({ onCopyFile });
    const button = copyButton(row(1))!;
    fireEvent.click(button);
    expect(onCopyFile).toHaveBeenCalledWith(rows[0]);
    expect(button.querySelector('.text-green-500')).toBeNull();
    expect(button).toBeDisabled();
    await act(async () => finish());
    expect(button.querySelector('.text-green-500')).not.toBeNull();

    await act(async () => vi.advanceTimersByTime(1500));
    fireEvent.click(button);
    await act(async () => fail(new Error('The clipboard is busy')));
    expect(button.querySelector('.text-green-500')).toBeNull();
    expect(button).toHaveAccessibleName('The clipboard is busy - nothing was copied');
  });

  it("keeps a copy's outcome with its file when a new answer puts another file in the row's place", async () => {
    const answer = rows.map((r) => ({ ...r, id: r.id + 10, file_path: r.file_path.replace('/k', '/n') }));
    const finishes: Array<() => void> = [];
    const onCopyFile = vi.fn(() => new Promise<void>((r) => finishes.push(r)));
    const { row, view } = setup({ onCopyFile });
    const props = (results: SidecarResult[]): ResultsListProps => ({
      results,
      activeFileId: null,
      auditionedIds: new Set(),
      unavailableSources: new Map(),
      favorites: emptyFavorites(),
      selectedIds: new Set(),
      onCopyFile,
      onSelect: vi.fn(),
      onPreview: vi.fn(),
      onActivate: vi.fn(),
      onTempPreview: vi.fn(),
      onEndTempPreview: vi.fn(),
      onToggleFavorite: vi.fn(),
      onToggleSelect: vi.fn(),
      onExtendSelect: vi.fn(),
      onCollapseSelect: vi.fn(),
    });
    // A finished copy: its check does not pass to the next file shown in that place.
    fireEvent.click(copyButton(row(1))!);
    await act(async () => finishes[0]());
    expect(copyButton(row(1))!.querySelector('.text-green-500')).not.toBeNull();
    view.rerender(<ResultsList {...props(answer)} />);
    expect(copyButton(row(11))!.querySelector('.text-green-500')).toBeNull();
    expect(copyButton(row(11))).not.toBeDisabled();
    // A copy still running when the answer changes: the new file's button neither waits nor shows it.
    fireEvent.click(copyButton(row(12))!);
    view.rerender(<ResultsList {...props(rows)} />);
    expect(copyButton(row(2))).not.toBeDisabled();
    await act(async () => finishes[1]());
    expect(copyButton(row(2))!.querySelector('.text-green-500')).toBeNull();
  });
});

describe('row texts', () => {
  it.each([
    [0.25, '250ms'],
    [9.96, '10.0s'],
    [61.5, '1m 1s'],
    [75.9, '1m 15s'],
  ])('duration %s is %s', (s, text) => expect(durationLabel(s)).toBe(text));

  it.each([
    [44100, '44.1kHz'],
    [8000, '8kHz'],
    [22050, '22.05kHz'],
    [800, '800Hz'],
  ])('rate %s is %s', (r, text) => expect(rateText(r)).toBe(text));

  it.each([
    [1, 'mono'],
    [2, 'stereo'],
    [6, '6ch'],
  ])('channels %s is %s', (n, text) => expect(channelsText(n)).toBe(text));

  it('match badges', () => {
    expect(matchBadge(rows[0], false)).toEqual({
      letter: 'H',
      label: 'Hybrid result',
      title: 'Hybrid result - Sonic similarity + Keyword: name, tags',
    });
    expect(matchBadge(rows[1], false)?.letter).toBe('K');
    expect(matchBadge({ semantic_score: 0.2 }, false)?.title).toBe('Sonic result - Sonic similarity');
    expect(matchBadge(rows[2], false)).toBeNull();
    expect(matchBadge(rows[0], true)).toBeNull();
  });

  it('library line names the library, with the duplicate suffix', () => {
    const display = { sourcePaths: new Map<string, string>(), sep: '/' as const };
    const row = { file_path: '/b/SFX/Drums/k.wav', relative_path: 'Drums/k.wav' };
    expect(libraryLine(row, ['/a/SFX', '/b/SFX/'], display)).toBe('SFX (Library02)/Drums/k.wav');
    expect(libraryLine({ file_path: '/x/y.wav', relative_path: 'z.wav' }, [], display)).toBe('z.wav');
    expect(libraryLine(row, [], { ...display, sep: '\\' })).toBe('SFX\\Drums\\k.wav');
  });
});

describe('dragging rows out', () => {
  const flush = () =>
    act(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
  beforeEach(() => {
    localStorage.clear();
    fake.handle('plugin:path|resolve_directory', ({ path }) => `/opt/velmo/${path}`);
    fake.handle('drag_files', () => null);
  });

  it.each([
    ['an unselected row alone, collapsing the selection to it', new Set([2, 3]), 1, [['/lib/SFX/Drums/k1.wav']], true],
    ['every selected row in list order', new Set([3, 1]), 3, [['/lib/SFX/Drums/k1.wav', '/lib/SFX/Drums/k3.wav']], false],
  ])('drags %s', async (_what, selectedIds, id, drags, collapses) => {
    const { cb, row } = setup({ selectedIds });
    await flush();
    fireEvent.dragStart(row(id));
    await flush();
    expect(fake.callsOf('drag_files').map((c) => c.args.paths)).toEqual(drags);
    expect(cb.onCollapseSelect).toHaveBeenCalledTimes(collapses ? 1 : 0);
  });

  it('drags nothing when a selected row is no longer listed, and says so', async () => {
    const messages: string[] = [];
    services.gestures.onMessage((m) => messages.push(m));
    const { row } = setup({ selectedIds: new Set([1, 99]) });
    fireEvent.dragStart(row(1));
    await flush();
    expect(fake.callsOf('drag_files')).toHaveLength(0);
    expect(messages).toEqual(['The selection changed - drag cancelled']);
  });

  it('falls back to the drag plugin with the resolved application icon', async () => {
    fake.handle('drag_files', () => {
      throw 'drag-out failed: no application window to drag from';
    });
    fake.handle('plugin:drag|start_drag', () => {
      throw 'plugin:drag|start_drag not available';
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { row } = setup();
    await flush();
    fireEvent.dragStart(row(2));
    await flush();
    expect(fake.callsOf('plugin:path|resolve_directory')[0].args).toEqual({ path: 'icons/32x32.png', directory: 11 });
    expect(fake.callsOf('plugin:drag|start_drag')[0].args).toMatchObject({ item: ['/lib/SFX/Drums/k2.wav'], image: '/opt/velmo/icons/32x32.png' });
    expect(warn).toHaveBeenCalledWith('native drag did not start', 'plugin:drag|start_drag not available');
    warn.mockRestore();
  });
});

describe('layout reads', () => {
  it('measures the row pitch once, not on every render (a new answer, focus, playing)', () => {
    let reads = 0;
    const spy = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(() => {
      reads++;
      return 30;
    });
    try {
      const { view } = setup();
      const props = plainList;
      const first = reads;
      expect(first).toBeGreaterThan(0);
      view.rerender(props({ focusedIndex: 1 }));
      view.rerender(props({ activeFileId: 2, isPlaying: true }));
      view.rerender(props({ results: [...rows].reverse() }));
      expect(reads).toBe(first);
      // Another density is measured again.
      view.rerender(props({ density: 'comfortable' }));
      expect(reads).toBe(first + 1);
    } finally {
      spy.mockRestore();
    }
  });
});

describe('rows drawn for a new answer', () => {
  // A 300 px view over rows 32 px apart (30 px rows, 2 px gap at the default density): rows 0-9 are in view.
  const answer = (base: number, n: number): SidecarResult[] =>
    Array.from({ length: n }, (_, i) => ({ ...rows[0], id: base + i, file_path: `/lib/SFX/a${base}/s${i}.wav`, relative_path: `a${base}/s${i}.wav` }));
  const listed = (container: HTMLElement) =>
    [...container.querySelectorAll('.velmo-result-row')].map((r) => Number(r.getAttribute('data-file-id')));

  function mountOver(box: HTMLElement, results: SidecarResult[], atTop = false) {
    let generation = 0;
    const props = (list: SidecarResult[]) =>
      plainList({ results: list, resultsGeneration: generation, newResultsAtTop: atTop, scrollContainerRef: { current: box } });
    const view = render(props(results), { wrapper: pageWrapper(services) });
    return {
      view,
      answer: (list: SidecarResult[]) => {
        generation += 1;
        view.rerender(props(list));
      },
    };
  }

  function geometry() {
    const box = document.createElement('div');
    let scrollTop = 0;
    Object.defineProperty(box, 'clientHeight', { get: () => 300 });
    Object.defineProperty(box, 'scrollTop', { get: () => scrollTop, set: (v: number) => void (scrollTop = v) });
    const spies = [
      vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(30),
      // The view's box stays put; the list moves up as the view scrolls down.
      vi
        .spyOn(HTMLElement.prototype, 'getBoundingClientRect')
        .mockImplementation(function (this: HTMLElement) {
          return this === box ? new DOMRect(0, 0, 800, 300) : new DOMRect(0, -scrollTop, 800, 30);
        }),
    ];
    return { box, scrollTo: (v: number) => void (scrollTop = v), restore: () => spies.forEach((s) => s.mockRestore()) };
  }

  it("draws only the rows in view in the answer's first frame, and the rows around them once it is shown", () => {
    const g = geometry();
    try {
      const { view, answer: next } = mountOver(g.box, answer(1000, 100));
      act(() => void vi.advanceTimersToNextFrame());
      // Rows in view and around them: 0-9 in view, the window reaches past them.
      expect(listed(view.container).length).toBeGreaterThan(20);
      next(answer(2000, 100));
      const first = listed(view.container);
      expect(first.slice(0, 10)).toEqual(Array.from({ length: 10 }, (_, i) => 2000 + i));
      expect(first.length).toBeLessThanOrEqual(12);
      act(() => void vi.advanceTimersToNextFrame());
      act(() => void vi.runOnlyPendingTimers());
      const later = listed(view.container);
      expect(later.length).toBeGreaterThan(20);
      expect(later.every((id) => id >= 2000 && id < 2100)).toBe(true);
    } finally {
      g.restore();
    }
  });

  /** Mounts a 150-row answer with the frames held, draws it, and scrolls the list down to row 100. */
  function mountScrolledDown(g: ReturnType<typeof geometry>, atTop = false) {
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
    const runFrame = () => frames.splice(0).forEach((cb) => cb(0));
    const { view, answer: next } = mountOver(g.box, answer(1000, 150), atTop);
    act(() => {
      runFrame();
      vi.runOnlyPendingTimers();
    });
    g.scrollTo(3200);
    act(() => {
      g.box.dispatchEvent(new Event('scroll'));
      runFrame();
      vi.runOnlyPendingTimers();
    });
    expect(listed(view.container)).toContain(1100);
    return { view, next, runFrame, raf };
  }
  it('draws the rows in view in the same frame when the list went back to the top after the answer', () => {
    const g = geometry();
    const { view, next, runFrame, raf } = mountScrolledDown(g);
    try {
      // A new answer; the page returns the list to the top before the next frame is drawn.
      next(answer(5000, 50));
      g.scrollTo(0);
      g.box.dispatchEvent(new Event('scroll'));
      // The frame's own callbacks (no timer, no later task) leave the rows in view drawn.
      runFrame();
      expect(listed(view.container).slice(0, 10)).toEqual(Array.from({ length: 10 }, (_, i) => 5000 + i));
      act(() => void vi.runOnlyPendingTimers());
    } finally {
      raf.mockRestore();
      g.restore();
    }
  });
  it('draws a new result set at the top in its first render when the page returns the list to the top', () => {
    const g = geometry();
    const { view, next, runFrame, raf } = mountScrolledDown(g, true);
    try {
      // The new result set's first render, before the page has moved the list: its top rows, not
      // the rows at the place the list is leaving.
      next(answer(5000, 150));
      const first = listed(view.container);
      expect(first.slice(0, 10)).toEqual(Array.from({ length: 10 }, (_, i) => 5000 + i));
      expect(first.length).toBeLessThanOrEqual(12);
      g.scrollTo(0);
      act(() => {
        runFrame();
        vi.runOnlyPendingTimers();
      });
      expect(listed(view.container).slice(0, 10)).toEqual(Array.from({ length: 10 }, (_, i) => 5000 + i));
    } finally {
      raf.mockRestore();
      g.restore();
    }
  });
  it('draws the top rows of a new result set in the row elements it drew further down, not in new ones', () => {
    const g = geometry();
    const { view, next, runFrame, raf } = mountScrolledDown(g, true);
    try {
      const before = new Set(view.container.querySelectorAll('.velmo-result-row'));
      next(answer(5000, 150));
      const drawn = [...view.container.querySelectorAll('.velmo-result-row')];
      expect(listed(view.container).slice(0, 10)).toEqual(Array.from({ length: 10 }, (_, i) => 5000 + i));
      expect(drawn.filter((el) => !before.has(el))).toEqual([]);
      // Each row shows its own file's texts.
      drawn.forEach((el, i) => expect(el.querySelector('.velmo-row-name')?.textContent).toBe(`s${i}.wav`));
      g.scrollTo(0);
      act(() => {
        runFrame();
        vi.runOnlyPendingTimers();
      });
      const later = listed(view.container);
      expect(later.length).toBeGreaterThan(20);
      expect(later).toEqual(Array.from({ length: later.length }, (_, i) => 5000 + i));
    } finally {
      raf.mockRestore();
      g.restore();
    }
  });
});
