// A search answer changes the results and what shows them; the page's other parts are not drawn
// again for it.
import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { recordRenders } from '../test/renderLog';
import { stubLibrary } from '../test/stubSlots';
import type { SidecarEnvelope } from '../sidecar/client';
import { fakeSidecar } from '../test/fakeSidecar';
import { AppRoot } from './AppRoot';
import { installedSlots } from './installedSlots';
import type { SearchPart } from '../search/context';

let fake = new FakeBridge();

type Call = { route: string; resolve(v: SidecarEnvelope): void };
const calls: Call[] = [];
const route = (name: string) => () => new Promise<SidecarEnvelope>((resolve) => calls.push({ route: name, resolve }));

const routes = () =>
  fakeSidecar({
    browse: route('browse'),
    searchText: route('text'),
    favorites: async () => ({ success: true, data: {} }),
    libraryFolders: async () => ({ success: true, data: { libraries: [{ path: '/lib', folders: ['A', 'B', 'B/C'] }] } }),
    healthOk: async () => true,
    probeFile: () => new Promise(() => {}),
  }, fake);


const rows = (n: number, from = 1) =>
  Array.from({ length: n }, (_, i) => ({
    id: from + i,
    file_path: `/lib/A/${from + i}.wav`,
    relative_path: `A/${from + i}.wav`,
    library_root: '/lib',
    duration_seconds: 1,
  }));
const last = (name: string) => calls.filter((c) => c.route === name).at(-1)!;
const flush = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });

// One library part for the whole run: it changes only when the test changes it.
const library = stubLibrary({ sidecarReady: true, modelReady: true, paths: ['/lib'], status: { file_count: 3, is_ingesting: false } });
let search: SearchPart;

async function mountWithAnswer() {
  render(
    <AppRoot
      bridge={fake}
      sidecar={routes()}
      slots={{
        ...installedSlots,
        useLibrary: () => library,
        useSearch: (args) => {
          search = installedSlots.useSearch(args);
          return search;
        },
      }}
    />,
  );
  await flush();
  last('browse').resolve({ success: true, data: { files: rows(3), total: 3 } });
  await flush();
  // A first search, so the history can go back before the answer measured below.
  await searchFor('door', rows(20, 1000));
  act(() => search.state.setQuery('window'));
  await act(async () => {
    await vi.advanceTimersByTimeAsync(300);
  });
}

async function searchFor(query: string, answer: unknown[]) {
  act(() => search.state.setQuery(query));
  await act(async () => {
    await vi.advanceTimersByTimeAsync(300);
  });
  last('text').resolve({ success: true, data: answer });
  await flush();
}

// The parts that show nothing of an answer.
const UNTOUCHED = ['Sidebar', 'HeaderControls', 'StatusBar', 'LibraryPanel', 'RowZoomControl', 'Toast'];

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  fake = new FakeBridge();
  for (const [name, answer] of [
    ['diag_ingest', null],
    ['diag_launch_context', { launch_id: 'L', app_version: '1.0.0', variant: 'search' }],
    ['get_startup_fault', null],
    ['get_models_heal_state', { phase: 'idle', modelsVersion: '', canRetry: false }],
    ['peek_recovery_file_snapshot', null],
    ['discard_recovery_file_snapshot', true],
    ['native_audio_surround_pref', null],
    ['plugin:updater|check', null],
  ] as const)
    fake.handle(name, () => answer);
  fake.handle('get_sidecar_endpoint', () => new Promise(() => {}));
});

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

// The whole page mounts for each case: under a loaded machine that takes more than the default 5 s.
describe('what a search answer draws', { timeout: 30_000 }, () => {
  it('draws the results list and leaves the sidebar, the header, the status bar and the library panel alone', async () => {
    await mountWithAnswer();
    expect(document.querySelector('.velmo-sidebar [role="treeitem"]')).not.toBeNull();
    const log = recordRenders();
    last('text').resolve({ success: true, data: rows(50, 100) });
    await flush();
    log.stop();
    expect(document.querySelector('.velmo-results-list')?.getAttribute('data-row-count')).toBe('50');
    const drawn = log.drawn();
    expect(drawn.get('ResultsList')).toBeGreaterThan(0);
    expect(Object.fromEntries(UNTOUCHED.map((n) => [n, drawn.get(n) ?? 0]))).toEqual(Object.fromEntries(UNTOUCHED.map((n) => [n, 0])));
  });

  it('still draws the sidebar when the scope it shows changes', async () => {
    await mountWithAnswer();
    last('text').resolve({ success: true, data: rows(50, 100) });
    await flush();
    const log = recordRenders();
    act(() => search.state.setSelectedScope({ library_root: '/lib', folder_path: 'A/' }));
    await flush();
    log.stop();
    expect(log.drawn().get('Sidebar')).toBeGreaterThan(0);
    expect(document.querySelector('.velmo-sidebar [aria-selected="true"]')?.textContent).toContain('A');
  });
});
