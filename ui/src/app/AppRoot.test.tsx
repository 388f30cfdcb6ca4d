import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { AppRoot } from './AppRoot';
import { stubLibrary, stubSearch, stubSlots } from '../test/stubSlots';
import type { LibraryPart } from '../library/context';
import type { SearchApi } from '../search/context';
import type { AppSlots } from './slots';
import { useSelectionPart, type SelectionPart } from './useSelection';
import { useNotify } from './Toast';

let fake = new FakeBridge();

let library: LibraryPart;
let searchPatch: Partial<SearchApi>;
const restoreSearch = vi.fn(() => true);

function slots(): AppSlots {
  return {
    ...stubSlots,
    useLibrary: () => library,
    useSearch: () => {
      const base = stubSearch();
      return { ...base, restoreRecoveryState: restoreSearch, ...searchPatch };
    },
    FirstRunScreen: () => <p>first run</p>,
    PreviewPanel: () => <p data-testid="preview">{useSelectionPart().selectedFile?.file_path}</p>,
  };
}

const ready = (patch: Partial<LibraryPart> = {}): LibraryPart =>
  stubLibrary({
    sidecarReady: true,
    modelReady: true,
    paths: ['/lib'],
    status: { file_count: 10, is_ingesting: false },
    removal: null,
    ...patch,
  });

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  restoreSearch.mockClear();
  searchPatch = {};
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => ({ launch_id: 'L', app_version: '1.0.0', variant: 'search' }));
  fake.handle('get_startup_fault', () => null);
  fake.handle('get_models_heal_state', () => ({ phase: 'idle', modelsVersion: '', canRetry: false }));
  fake.handle('peek_recovery_file_snapshot', () => null);
  fake.handle('discard_recovery_file_snapshot', () => true);
  fake.handle('native_audio_surround_pref', () => null);
  fake.handle('plugin:updater|check', () => null);
  fake.handle('get_sidecar_endpoint', () => new Promise(() => {}));
  library = ready();
});

afterEach(() => {
  vi.useRealTimers();
  window.localStorage.clear();
});

describe('screen choice', () => {
  it.each([
    ['starting', { sidecarReady: false }, 'Starting Velmo Search...'],
    ['first run', { paths: [], status: { file_count: 0, is_ingesting: false } }, 'first run'],
    ['main: library with paths but no files', { paths: ['/lib'], status: { file_count: 0 } }, 'Velmo Search v1.0.0'],
    ['starting: status not arrived yet', { paths: [], status: null }, 'Starting Velmo Search...'],
    ['main: indexing the first library', { paths: [], status: { file_count: 0, is_ingesting: true } }, 'Velmo Search v1.0.0'],
  ])('%s', async (_l, patch, text) => {
    library = ready(patch as Partial<LibraryPart>);
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it('a newcomer sees the first-run screen through the first scan, and no update check runs meanwhile', async () => {
    const checks: unknown[] = [];
    fake.handle('plugin:updater|check', (a) => void checks.push(a));
    const s = slots();
    const show = async (patch: Partial<LibraryPart>) => {
      library = ready(patch);
      rerender(<AppRoot bridge={fake} slots={s} />);
      await flush();
    };
    library = ready({ paths: [], status: null });
    const { rerender } = render(<AppRoot bridge={fake} slots={s} />);
    await flush();
    expect(screen.getByText('Starting Velmo Search...')).toBeInTheDocument();
    expect(screen.queryByText('Velmo Search v1.0.0')).toBeNull();
    await show({ paths: [], status: { file_count: 0, is_ingesting: false } });
    expect(screen.getByText('first run')).toBeInTheDocument();
    // The library list answers before the next status: still the first-run screen.
    await show({ paths: ['/lib'], status: { file_count: 0, is_ingesting: false } });
    expect(screen.getByText('first run')).toBeInTheDocument();
    await show({ paths: ['/lib'], status: { file_count: 40, is_ingesting: true } });
    expect(screen.getByText('first run')).toBeInTheDocument();
    await show({ paths: ['/lib'], status: { file_count: 90, is_ingesting: false } });
    expect(screen.getByText('first run')).toBeInTheDocument();
    expect(checks).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1600);
    });
    expect(screen.getByText('Velmo Search v1.0.0')).toBeInTheDocument();
  });

  it('a start-up fault replaces the main screen, and a later fault replaces its copy', async () => {
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    expect(screen.getByText('Velmo Search v1.0.0')).toBeInTheDocument();
    act(() => fake.emit('startup:fault', { kind: 'resources_missing', detail: '/opt/velmo/models' }));
    expect(screen.queryByText('Velmo Search v1.0.0')).toBeNull();
    expect(screen.getByRole('heading')).toHaveTextContent('Velmo cannot find its own program files');
    expect(screen.getByText('/opt/velmo/models')).toBeInTheDocument();
    act(() => fake.emit('startup:fault', { kind: 'sidecar_start_failed', detail: 7 }));
    expect(screen.getByRole('heading')).toHaveTextContent("Velmo's search engine did not start");
    expect(screen.queryByTestId('startup-fault-detail')).toBeNull();
  });
});

describe('header', () => {
  it('wires the history buttons and opens the dialogs', async () => {
    const goBack = vi.fn();
    searchPatch = { canGoBack: true, canGoForward: false, goBack };
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Back to previous search' }));
    expect(goBack).toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Forward to next search' })).toBeDisabled();
    expect(screen.getByTitle('Back — previous search (Ctrl+[)')).toBeInTheDocument();
    fireEvent.click(screen.getByTitle('Keyboard shortcuts (?)'));
    expect(screen.getByRole('dialog', { name: 'Keyboard shortcuts' })).toBeInTheDocument();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
    fireEvent.click(screen.getByTitle('Preferences (Ctrl+,)'));
    expect(screen.getByRole('dialog', { name: 'Preferences' })).toBeInTheDocument();
  });

  it('an up-to-date manual check shows the toast and no dialog', async () => {
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole('status')).toHaveTextContent('Velmo Search is currently up to date');
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('an offered version opens the dialog by itself once', async () => {
    fake.handle('plugin:updater|check', () => ({ rid: 1, currentVersion: '1.0.0', version: '2.0.0', body: '' }));
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    await flush();
    expect(screen.getByRole('dialog', { name: 'Software update' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    // the same version again: the user already saw it
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Update available' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole('dialog', { name: 'Software update' })).toBeInTheDocument();
  });
});

describe('toast', () => {
  it('a second toast replaces the first and keeps its own full time', async () => {
    let notify!: (m: string, ok: boolean) => void;
    const s = slots();
    s.SearchBar = () => {
      notify = useNotify();
      return null;
    };
    render(<AppRoot bridge={fake} slots={s} />);
    await flush();
    act(() => notify('first', true));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    act(() => notify('second', false));
    expect(screen.getByRole('status')).toHaveTextContent('second');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5999);
    });
    expect(screen.getByRole('status')).toHaveTextContent('second');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('session restore', () => {
  const file = { id: 4, file_path: '/lib/rain.wav', duration_seconds: 2 };
  const snapshot = (age = 0) =>
    JSON.stringify({
      ts: Date.now() - age,
      reason: 'restart-velmo.engine_gone',
      sections: { search: { viewMode: 'text' }, app: { selectedFile: file, auditionedIds: [4] } },
    });

  it('waits for the sidecar, deletes the file first, restores once', async () => {
    const order: string[] = [];
    fake.handle('peek_recovery_file_snapshot', () => snapshot());
    fake.handle('discard_recovery_file_snapshot', (args) => void order.push(`discard ${args.gen}`));
    restoreSearch.mockImplementation(() => {
      order.push('restore search');
      return true;
    });
    library = ready({ sidecarReady: false });
    const s = slots();
    const { rerender } = render(<AppRoot bridge={fake} slots={s} />);
    await flush();
    expect(order).toEqual([]);
    library = ready();
    rerender(<AppRoot bridge={fake} slots={s} />);
    await flush();
    expect(order).toEqual(['discard 0', 'restore search']);
    expect(screen.getByTestId('preview')).toHaveTextContent('/lib/rain.wav');
    expect(screen.getByRole('status')).toHaveTextContent('Your session was restored');
    // readiness changes again: nothing more happens
    library = ready({ modelReady: false });
    rerender(<AppRoot bridge={fake} slots={s} />);
    library = ready();
    rerender(<AppRoot bridge={fake} slots={s} />);
    await flush();
    expect(order).toHaveLength(2);
  });

  it('the restored selection and preview settings are let go once another file is selected', async () => {
    fake.handle('peek_recovery_file_snapshot', () =>
      JSON.stringify({
        ts: Date.now(),
        reason: 'r',
        sections: {
          search: { viewMode: 'text' },
          app: { selectedFile: file, auditionedIds: [] },
          preview: { fileId: 4, seek: 1.5, volume: 0.8, region: null },
        },
      }),
    );
    let shared!: SelectionPart;
    const s: AppSlots = {
      ...slots(),
      PreviewPanel: () => {
        const app = useSelectionPart();
        shared = app;
        return <p data-testid="restored">{`${app.restoredSelection}:${app.restorePreview?.seek ?? 'none'}`}</p>;
      },
    };
    render(<AppRoot bridge={fake} slots={s} />);
    await flush();
    await flush();
    expect(screen.getByTestId('restored')).toHaveTextContent('4:1.5');
    act(() => shared.select(file, true)); // the same file keeps them
    expect(screen.getByTestId('restored')).toHaveTextContent('4:1.5');
    act(() => shared.select({ id: 5, file_path: '/lib/wind.wav' }, true));
    expect(screen.getByTestId('restored')).toHaveTextContent('null:none');
  });

  it('reaps a stale snapshot without restoring', async () => {
    fake.handle('peek_recovery_file_snapshot', () => snapshot(31 * 60_000));
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    await flush();
    expect(restoreSearch).not.toHaveBeenCalled();
    expect(fake.callsOf('discard_recovery_file_snapshot')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    const reaps = fake
      .callsOf('diag_ingest')
      .flatMap((c) => c.args.records as Array<{ event: string; fields: unknown }>)
      .filter((r) => r.event === 'app.recovery_reap');
    expect(reaps.map((r) => r.fields)).toEqual([{ reason: 'stale' }]);
  });
});

describe('heard rows', () => {
  it('survive a new result set of the same search and clear on a new query, once skipped after a restore', async () => {
    fake.handle('peek_recovery_file_snapshot', () =>
      JSON.stringify({ ts: Date.now(), reason: 'r', sections: {
          search: { viewMode: 'text' },
          app: { selectedFile: { id: 4, file_path: '/lib/rain.wav', duration_seconds: 2 }, auditionedIds: [4, 5] },
        },
      }),
    );
    const s: AppSlots = {
      ...slots(),
      PreviewPanel: () => <p data-testid="heard">{[...useSelectionPart().auditionedIds].join(',')}</p>,
    };
    searchPatch = { query: 'rain', resultsGeneration: 1 };
    const { rerender } = render(<AppRoot bridge={fake} slots={s} />);
    await flush();
    await flush();
    expect(screen.getByTestId('heard')).toHaveTextContent('4,5');
    // narrowing or refetching the same query: a new result set, the same heard rows
    searchPatch = { query: 'rain', resultsGeneration: 2 };
    rerender(<AppRoot bridge={fake} slots={s} />);
    await flush();
    expect(screen.getByTestId('heard')).toHaveTextContent('4,5');
    // the first new query after the restore keeps them, the next one clears them
    searchPatch = { query: 'rain storm', resultsGeneration: 3 };
    rerender(<AppRoot bridge={fake} slots={s} />);
    await flush();
    expect(screen.getByTestId('heard')).toHaveTextContent('4,5');
    searchPatch = { query: 'wind', resultsGeneration: 4 };
    rerender(<AppRoot bridge={fake} slots={s} />);
    await flush();
    expect(screen.getByTestId('heard')).toHaveTextContent('');
  });
});

describe('file drop', () => {
  it.each([
    ['an upper-case audio file on the search box', { paths: ['/x/readme.txt', '/x/HIT.WAV'], position: { x: 20, y: 20 } }, '/x/HIT.WAV'],
    ['a text file on the search box', { paths: ['/x/readme.txt'], position: { x: 20, y: 20 } }, null],
    ['an audio file elsewhere', { paths: ['/x/a.wav'], position: { x: 900, y: 700 } }, null],
    ['a hover event', { type: 'over', paths: ['/x/a.wav'], position: { x: 20, y: 20 } }, null],
  ])('%s', async (_l, payload, expected) => {
    const searchAudioPath = vi.fn();
    searchPatch = { searchAudioPath };
    const s = slots();
    s.SearchBar = ({ dropZoneRef }) => <div ref={dropZoneRef as React.RefObject<HTMLDivElement>} data-testid="zone" />;
    render(<AppRoot bridge={fake} slots={s} />);
    await flush();
    vi.spyOn(screen.getByTestId('zone'), 'getBoundingClientRect').mockReturnValue({
      left: 10, top: 10, right: 110, bottom: 40, width: 100, height: 30, x: 10, y: 10, toJSON: () => ({}),
    });
    act(() => fake.emit('window:file-drop', payload));
    if (expected) expect(searchAudioPath).toHaveBeenCalledWith(expected);
    else expect(searchAudioPath).not.toHaveBeenCalled();
  });

  it('keeps the webview from navigating to a dropped file', async () => {
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    const ev = new Event('drop', { cancelable: true, bubbles: true });
    document.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
  });
});

describe('row density', () => {
  it('Ctrl + "+" stops at the largest rows and Ctrl + "-" at the smallest', async () => {
    window.localStorage.setItem('velmo-density', 'comfortable');
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    const region = () => document.querySelector('.velmo-results-scroll')!;
    fireEvent.keyDown(document.body, { key: '+', ctrlKey: true });
    expect(region()).toHaveAttribute('data-density', 'spacious');
    fireEvent.keyDown(document.body, { key: '=', ctrlKey: true });
    expect(region()).toHaveAttribute('data-density', 'spacious');
    fireEvent.click(screen.getByRole('button', { name: 'Zoom controls' }));
    expect(screen.getByRole('menuitem', { name: 'Zoom in' })).toBeDisabled();
    for (let i = 0; i < 6; i++) fireEvent.keyDown(document.body, { key: '-', ctrlKey: true });
    expect(region()).toHaveAttribute('data-density', 'ultra');
    expect(screen.getByRole('menuitem', { name: 'Zoom out' })).toBeDisabled();
    expect(window.localStorage.getItem('velmo-density')).toBe('ultra');
  });
});

describe('results region texts', () => {
  const rows = [
    { id: 1, file_path: '/l/a.wav' },
    { id: 2, file_path: '/l/b.wav' },
  ];
  it.each([
    [{ filtersActive: true, isSearching: true, scopeLabel: 'Foley' }, 'No results match the current filters in Foley.'],
    [{ filtersActive: true }, 'No files match the current filters.'],
    [{ isSearching: true, query: 'door', alpha: 0.6 }, 'No results found.'],
    [{ favoritesScope: true, scoped: true }, 'No favorites yet — star sounds to collect them here.'],
    [{ scoped: true, scopeLabel: 'Foley' }, 'No files in this location.'],
    [{}, 'No files indexed yet.'],
    [{ isSearching: true, results: rows, scopeLabel: 'Foley', hasMore: true }, '2 results in Foley'],
    [{ results: rows, browseTotal: 1234 }, 'Showing 2 of 1,234 files'],
  ])('%o shows %j', async (patch, text) => {
    searchPatch = patch as Partial<SearchApi>;
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it('offers sonic search for a query below full blend, and loads more while searching', async () => {
    const setAlpha = vi.fn();
    const loadMore = vi.fn();
    searchPatch = { isSearching: true, query: 'door', alpha: 0.6, setAlpha };
    const { unmount } = render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Try sonic search' }));
    expect(setAlpha).toHaveBeenCalledWith(1);
    unmount();
    searchPatch = { isSearching: true, results: rows, hasMore: true, loading: false, loadMore };
    render(<AppRoot bridge={fake} slots={slots()} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Load More' }));
    expect(loadMore).toHaveBeenCalled();
  });
});

describe('pending scroll after a restore', () => {
  const file = { id: 4, file_path: '/lib/rain.wav', duration_seconds: 2 };
  let bump!: () => void;
  function scrollSlots(): AppSlots {
    const s = slots();
    s.useSearch = () => {
      const [generation, setGeneration] = useState(0);
      bump = () => setGeneration((g) => g + 1);
      return { ...stubSearch(), restoreRecoveryState: () => true, resultsGeneration: generation };
    };
    return s;
  }

  beforeEach(() => {
    fake.handle('peek_recovery_file_snapshot', () =>
      JSON.stringify({ ts: Date.now(), reason: 'r', sections: { app: { selectedFile: file, resultsScrollTop: 500 } } }),
    );
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('velmo-results-scroll') ? 2000 : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('velmo-results-scroll') ? 600 : 0;
    });
  });

  const region = () => document.querySelector('.velmo-results-scroll') as HTMLElement;

  it('scrolls the next result set to the restored offset', async () => {
    render(<AppRoot bridge={fake} slots={scrollSlots()} />);
    await flush();
    await flush();
    expect(region().scrollTop).toBe(0);
    act(() => bump());
    expect(region().scrollTop).toBe(500);
  });

  it('gives up after 30 s without scrolling', async () => {
    render(<AppRoot bridge={fake} slots={scrollSlots()} />);
    await flush();
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_100);
    });
    act(() => bump());
    expect(region().scrollTop).toBe(0);
  });
});
