import { describe, expect, it } from 'vitest';
import { emptyHistory, entriesEqual, MAX_HISTORY, pushEntry, stepTarget, type SearchEntry } from './history';

const base: SearchEntry = {
  viewMode: 'text',
  query: 'rain',
  alpha: 0.6,
  scope: null,
  excludedScopes: [],
  lockStack: [],
  randomize: false,
  randomSeed: 0,
  resultLimit: 50,
  filters: null,
  audioFileName: null,
  audioFile: null,
  audioPath: null,
};
const folder = { library_root: '/lib', folder_path: 'A/' };

describe('history entries', () => {
  it.each<[string, Partial<SearchEntry>, boolean, boolean]>([
    ['limit is not compared', { resultLimit: 500 }, true, true],
    ['the file object is not compared', { audioFile: new Blob([]) }, true, true],
    ['query differs', { query: 'rainy' }, false, false],
    ['blend differs', { alpha: 0.5 }, false, false],
    ['seed ignored while not randomized', { randomSeed: 9 }, true, true],
    ['seed compared while randomized', { randomize: true, randomSeed: 9 }, false, false],
    ['inactive filters equal none', { filters: { sampleRates: [] } }, true, true],
    ['lock layers by label and count', { lockStack: [{ label: 'a', ids: [1] }] }, false, false],
    ['scope only with scopeInHistory', { scope: folder }, false, true],
    ['exclusions only with scopeInHistory', { excludedScopes: [folder] }, false, true],
  ])('%s', (_n, change, withScope, withoutScope) => {
    const other = { ...base, ...change };
    expect(entriesEqual(base, other, true)).toBe(withScope);
    expect(entriesEqual(base, other, false)).toBe(withoutScope);
  });

  it('lock layers with the same labels and counts but other ids are equal', () => {
    const a = { ...base, lockStack: [{ label: 'w', ids: [1, 2] }] };
    const b = { ...base, lockStack: [{ label: 'w', ids: [3, 4] }] };
    expect(entriesEqual(a, b, true)).toBe(true);
  });

  it('push skips an equal entry, drops forward entries and keeps 50', () => {
    let h = pushEntry(emptyHistory, base, true);
    expect(pushEntry(h, { ...base, resultLimit: 200 }, true)).toBe(h);
    h = pushEntry(h, { ...base, query: 'b' }, true);
    h = { ...h, index: 0 };
    h = pushEntry(h, { ...base, query: 'c' }, true);
    expect(h.entries.map((e) => e.query)).toEqual(['rain', 'c']);
    for (let i = 0; i < 60; i++) h = pushEntry(h, { ...base, query: `q${i}` }, true);
    expect(h.entries).toHaveLength(MAX_HISTORY);
    expect(h.entries[0].query).toBe('q10');
    expect(h.index).toBe(MAX_HISTORY - 1);
  });

  it('stepping skips entries equal to the current one', () => {
    const entries = [base, { ...base, query: 'x', scope: folder }, { ...base, query: 'x' }];
    expect(stepTarget({ entries, index: 2 }, -1, true)).toBe(1);
    expect(stepTarget({ entries, index: 2 }, -1, false)).toBe(0);
    expect(stepTarget({ entries, index: 2 }, 1, true)).toBe(-1);
    expect(stepTarget(emptyHistory, -1, true)).toBe(-1);
  });
});
