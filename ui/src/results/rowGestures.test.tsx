import { createEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { CommandSlot, type PreviewKeyCommands } from '../app/pageCommands';
import { useSelection, type SelectionPart } from '../app/useSelection';
import { emptyFavorites } from '../favourites/model';
import type { PreferencesApi } from '../prefs/preferences';
import type { SidecarResult } from '../search/useSearchState';
import { FakeBridge } from '../test/fakeBridge';
import { pageWrapper, testServices } from '../test/pageServices';
import { AuditionTracker, useRowGestures } from './audition';
import { ResultsList } from './ResultsList';

// The row gestures with the page's own selection and the results list, under React's scheduling:
// reports of the engine arrive outside any input and render after the input that follows them.
// Each step waits for what the page draws, as a user does before the next gesture; no step trusts a
// fixed pause, which a loaded machine outlasts.

const rows: SidecarResult[] = [1, 2].map((id) => ({
  id,
  file_path: `/lib/SFX/k${id}.wav`,
  relative_path: `k${id}.wav`,
  library_root: '/lib/SFX',
  duration_seconds: 1.5,
  sample_rate: 44100,
  channels: 2,
  score: 1,
  semantic_score: 0,
  matched_fields: ['name'],
}));

let part: SelectionPart;
let tracker: AuditionTracker;
const preview = new CommandSlot<PreviewKeyCommands>();
const playPause = vi.fn();
const prefs = { values: { fastPreview: false, multiTransferPitchRate: false } } as unknown as PreferencesApi;

// How long each render of the page takes. A loaded machine's renders run over React's 5 ms frame,
// after which its scheduler gives way to timers and input before it runs the passive effects.
let renderMs = 0;

function Page() {
  for (const end = performance.now() + renderMs; performance.now() < end; );
  part = useSelection({ preview, resetPitchRateOnSelect: () => false });
  const g = useRowGestures({ ...part, prefs, commands: { preview } }, tracker, () => {});
  return (
    <ResultsList
      results={rows}
      activeFileId={part.selectedFile?.id ?? null}
      isPlaying={part.playing}
      auditionedIds={part.auditionedIds}
      unavailableSources={new Map()}
      favorites={emptyFavorites()}
      selectedIds={new Set()}
      focusedIndex={part.focusedIndex}
      onSelect={g.onSelect}
      onPreview={g.onPreview}
      onActivate={g.onActivate}
      onTempPreview={g.onTempPreview}
      onEndTempPreview={g.onEndTempPreview}
      onPlayPause={g.onPlayPause}
      onToggleFavorite={() => {}}
      onToggleSelect={() => {}}
      onExtendSelect={() => {}}
      onCollapseSelect={() => {}}
    />
  );
}

const reactAct = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
beforeEach(() => {
  tracker = new AuditionTracker();
  playPause.mockClear();
  preview.attach({ playPause, stop: vi.fn(), returnToStart: vi.fn() } as unknown as PreviewKeyCommands);
  // Updates outside act render when React's scheduler gets to them, as in the page; and outside an
  // input the browser has no current event (jsdom keeps its last one).
  reactAct.IS_REACT_ACT_ENVIRONMENT = false;
  Object.defineProperty(window, 'event', { configurable: true, get: () => undefined });
});
afterEach(() => {
  renderMs = 0;
  reactAct.IS_REACT_ACT_ENVIRONMENT = true;
  delete (window as { event?: unknown }).event;
});

const until = (check: () => void) => vi.waitFor(check, { timeout: 4000, interval: 5 });

it.each([0, 40])(
  'a double click plays its row when the sound before it came to its end just before the second click (renders of %i ms)',
  async (ms) => {
    renderMs = ms;
    const view = render(<Page />, { wrapper: pageWrapper(testServices({ bridge: new FakeBridge() })) });
    const row = (id: number) => view.container.querySelector(`[data-file-id="${id}"]`) as HTMLElement;
    // Row 1 plays.
    part.select(rows[0], true);
    await until(() => expect(row(1)).toHaveAttribute('data-active'));
    part.setPlaying(true);
    await until(() => expect(row(1).querySelector('[data-playing]')).not.toBeNull());
    const b = row(2).querySelector('.velmo-row-name') as HTMLElement;
    // Dispatched as the browser does, outside act: React renders an input's updates in a microtask.
    const at = { button: 0, clientX: 10, clientY: 10 };
    const click = (detail: number) => {
      b.dispatchEvent(createEvent.pointerDown(b, { ...at, detail }));
      b.dispatchEvent(createEvent.pointerUp(b, { ...at, detail }));
    };
    // The first click on row 2 only moves the focus while row 1 plays.
    click(1);
    await until(() => expect(row(2)).toHaveAttribute('data-focused'));
    expect(part.selectedFile?.id).toBe(1);
    // Row 1 comes to its end: the panel reports it from the engine's event (not rendered yet)...
    part.setPlaying(false);
    tracker.onTransportStop();
    // ...when the second click selects row 2, and its double click activates it.
    click(2);
    await Promise.resolve();
    b.dispatchEvent(createEvent.dblClick(b, { ...at, detail: 2 }));
    await until(() => expect(row(2)).toHaveAttribute('data-active'));
    // Row 2 plays: by its own start or by the activation's play.
    expect(part.autoPlay || playPause.mock.calls.length === 1).toBe(true);
  },
  20_000,
);
