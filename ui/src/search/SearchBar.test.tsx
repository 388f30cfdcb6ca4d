import userEvent from '@testing-library/user-event';
import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseNotTerms, suggestNotTerms } from './notTerms';
import { isAudioFile, SearchBar, type SearchBarProps } from './SearchBar';
import type { PageServices } from '../app/pageServices';
import { pageWrapper, testServices } from '../test/pageServices';


function props(extra: Partial<SearchBarProps> = {}): SearchBarProps {
  return {
    query: '',
    onQueryChange: vi.fn(),
    onAudioDrop: vi.fn(),
    onClear: vi.fn(),
    loading: false,
    isSearching: false,
    audioFileName: null,
    audioEngineWarming: false,
    searchError: null,
    resultLimit: 50,
    onResultLimitChange: vi.fn(),
    alpha: 0.6,
    onAlphaChange: vi.fn(),
    scopeLabel: null,
    onClearScope: vi.fn(),
    exclusionChips: [],
    exclusionsAtCap: false,
    isLocked: false,
    lockLabels: [],
    onPushLock: vi.fn(),
    onPopLock: vi.fn(),
    onReleaseLock: vi.fn(),
    onJumpToLock: vi.fn(),
    randomize: false,
    onToggleRandomize: vi.fn(),
    onReRoll: vi.fn(),
    filters: null,
    onFiltersChange: vi.fn(),
    auditionedCount: 0,
    onClearAuditioned: vi.fn(),
    fastPreview: false,
    onToggleFastPreview: vi.fn(),
    selectionCount: 0,
    transferProgress: null,
    ...extra,
  };
}

let services: PageServices;
let wrapper: ReturnType<typeof pageWrapper>;

beforeEach(() => {
  vi.useFakeTimers();
  services = testServices();
  vi.spyOn(services.sidecar, 'fetchStream').mockImplementation(
    async (id: number) => new Response(new Uint8Array([id]), { headers: { 'Content-Type': 'audio/wav' } }),
  );
  wrapper = pageWrapper(services);
});
afterEach(() => vi.useRealTimers());

describe('search bar', () => {
  it('commits typing after the pause, and an emptied box at once', () => {
    const p = props();
    const view = render(<SearchBar {...p} />, { wrapper });
    const input = view.getByPlaceholderText('Describe a sound... or drop an audio file');
    fireEvent.change(input, { target: { value: 'rain ' } });
    act(() => vi.advanceTimersByTime(200));
    fireEvent.change(input, { target: { value: 'rain' } });
    act(() => vi.advanceTimersByTime(299));
    expect(p.onQueryChange).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(p.onQueryChange).toHaveBeenCalledTimes(1);
    expect(p.onQueryChange).toHaveBeenLastCalledWith('rain');
    fireEvent.change(input, { target: { value: '  ' } });
    expect(p.onQueryChange).toHaveBeenLastCalledWith('');
  });

  it.each([
    ['150', 1],
    ['0', 0],
    ['15', 0.15],
    ['4x2', 0.42],
  ])('typing %s in the opened percentage field sets the blend to %s', async (typed, alpha) => {
    vi.useRealTimers();
    const user = userEvent.setup();
    const p = props();
    const view = render(<SearchBar {...p} />, { wrapper });
    await user.click(view.getByText('60%'));
    // The field opens with its value selected: what is typed replaces it.
    await user.keyboard(typed + '{Enter}');
    expect(p.onAlphaChange).toHaveBeenCalledWith(alpha);
  });

  it('the result count shows its number while browsing too, inactive until a search runs', () => {
    const view = render(<SearchBar {...props({ isSearching: false, resultLimit: 200 })} />, { wrapper });
    const button = view.getByRole('button', { name: 'Result count' });
    expect(button).toHaveTextContent('200');
    expect(button).toBeDisabled();
  });

  it('a percentage field stripped empty commits nothing', () => {
    const p = props();
    const view = render(<SearchBar {...p} />, { wrapper });
    fireEvent.click(view.getByText('60%'));
    const field = view.getByLabelText('Sonic weight in percent') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'abc' } });
    expect(field.value).toBe('');
    fireEvent.blur(field);
    expect(p.onAlphaChange).not.toHaveBeenCalled();
  });

  it('an audio example shows "Similar to:" with a disabled slider until it is locked', () => {
    const view = render(<SearchBar {...props({ audioFileName: 'boom.wav', isSearching: true })} />, { wrapper });
    expect(view.container.textContent).toContain('Similar to: boom.wav');
    expect((view.container.querySelector('.velmo-mode-slider') as HTMLInputElement).disabled).toBe(true);
    expect((view.container.querySelector('.velmo-mode-slider') as HTMLInputElement).value).toBe('100');
    view.rerender(<SearchBar {...props({ audioFileName: 'boom.wav', isSearching: true, isLocked: true, lockLabels: ['boom.wav'] })} />);
    expect(view.container.querySelector('.velmo-search-input')).not.toBeNull();
  });

  it('shows the error, the lock chip and its jump buttons', () => {
    const p = props({ isSearching: true, isLocked: true, lockLabels: ['wind', 'gust'], searchError: 'Search failed' });
    const view = render(<SearchBar {...p} />, { wrapper });
    expect(view.getByText('Error: Search failed')).toBeTruthy();
    fireEvent.click(view.getByTitle('Back to "wind" (Ctrl+Shift+L steps back one layer)'));
    expect(p.onJumpToLock).toHaveBeenCalledWith(0);
  });

  it.each([
    [{ type: '', name: 'HIT.WAV' }, true],
    [{ type: 'audio/ogg', name: 'x' }, true],
    [{ type: 'text/plain', name: 'notes.txt' }, false],
  ])('audio drop rule for %j is %s', (file, expected) => {
    expect(isAudioFile(file)).toBe(expected);
  });
});

describe('NOT terms', () => {
  it.each([
    ['cat NOT "broken glass" -dog not fur', ['broken glass'], ['dog', 'fur']],
    ['explosion NOT', [], []],
    ['NOT metal NOT glass', ['metal', 'glass'], []],
    ['"not a phrase" --x -- y', [], ['x']],
    ['not dog Not dog', [], ['dog']],
  ])('%s', (q, excluded, suggested) => {
    expect(parseNotTerms(q)).toEqual(excluded);
    expect(suggestNotTerms(q)).toEqual(suggested);
  });
});

describe('NOT feedback line', () => {
  it('highlights the excluded terms and writes the suggestions after them', () => {
    const view = render(<SearchBar {...props()} />, { wrapper });
    fireEvent.change(view.getByRole('textbox', { name: 'Search' }), { target: { value: 'cat NOT "broken glass" NOT metal -dog' } });
    const line = view.container.querySelector('.velmo-not-feedback') as HTMLElement;
    expect([...line.querySelectorAll('mark.velmo-not-term')].map((m) => m.textContent)).toEqual(['broken glass', 'metal']);
    expect(line.textContent).toBe('Excluding broken glass, metal · Did you mean NOT dog? Use uppercase NOT to exclude.');
    expect(line.title).toBe(line.textContent);
  });
});

describe('a result row dropped on the query box', () => {
  it('highlights the box while a row is dragged and searches by the dropped row', async () => {
    const onAudioDrop = vi.fn();
    const { container } = render(<SearchBar {...props({ onAudioDrop })} />, { wrapper });
    const box = container.querySelector('.velmo-query-box')!;
    expect(box.classList.contains('velmo-row-drop-target')).toBe(false);
    act(() => services.gestures.broadcastResultDrag(true, { id: 7, file_path: '/lib/Doors/slam.wav', relative_path: 'Doors/slam.wav' }));
    expect(box.classList.contains('velmo-row-drop-target')).toBe(true);
    fireEvent.drop(box, { dataTransfer: { files: [] } });
    await act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    });
    expect(services.sidecar.fetchStream).toHaveBeenCalledWith(7);
    expect(onAudioDrop).toHaveBeenCalledTimes(1);
    const file = onAudioDrop.mock.calls[0][0] as File;
    expect([file.name, file.type]).toEqual(['slam.wav', 'audio/wav']);
    act(() => services.gestures.broadcastResultDrag(false));
    expect(box.classList.contains('velmo-row-drop-target')).toBe(false);
  });
});
