import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultPreferences, preferenceTable, readPreferences, usePreferences } from './preferences';

afterEach(() => window.localStorage.clear());

describe('reading preferences', () => {
  it('has the defaults in table order', () => {
    expect(preferenceTable.map((r) => r.key)).toEqual([
      'scopeInHistory',
      'resultsScrollToTop',
      'surroundMonitoring',
      'fastPreview',
      'resetPitchRateOnSelect',
      'multiTransferPitchRate',
    ]);
    expect(defaultPreferences()).toEqual({
      scopeInHistory: true,
      resultsScrollToTop: true,
      surroundMonitoring: true,
      fastPreview: false,
      resetPitchRateOnSelect: false,
      multiTransferPitchRate: true,
    });
  });

  it.each([
    ['true', true],
    ['false', false],
    ['TRUE', false],
    ['1', false],
    ['', false],
  ])('a stored fastPreview of %j gives %s', (stored, expected) => {
    window.localStorage.setItem('velmo-fast-preview', stored);
    expect(readPreferences().fastPreview).toBe(expected);
  });

  it('falls back to every default when a read throws', () => {
    let n = 0;
    const storage = {
      getItem: (k: string) => {
        if (++n === 3) throw new Error('denied');
        return k === 'velmo-scope-in-history' ? 'false' : null;
      },
    };
    expect(readPreferences(storage)).toEqual(defaultPreferences());
  });
});

describe('usePreferences', () => {
  it('flips a value and stores it as text right after', async () => {
    window.localStorage.setItem('velmo-multi-transfer-pitch-rate', 'false');
    const { result } = renderHook(() => usePreferences());
    expect(result.current.values.multiTransferPitchRate).toBe(false);
    act(() => result.current.togglePreference('fastPreview'));
    expect(result.current.values.fastPreview).toBe(true);
    await Promise.resolve();
    expect(window.localStorage.getItem('velmo-fast-preview')).toBe('true');
    act(() => result.current.togglePreference('fastPreview'));
    await Promise.resolve();
    expect(window.localStorage.getItem('velmo-fast-preview')).toBe('false');
  });

  it('keeps working when storage refuses writes', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    const { result } = renderHook(() => usePreferences());
    act(() => result.current.togglePreference('surroundMonitoring'));
    await Promise.resolve();
    expect(result.current.values.surroundMonitoring).toBe(false);
  });
});
