import { describe, expect, it } from 'vitest';
import { ALL_FAVORITES_SCOPE, favoritesScopeFromEntries, scopeFromEntries, type SearchScope } from '../scope/model';
import {
  activeFilterGroups,
  exclusionKey,
  filterChips,
  filtersToWire,
  isFilterActive,
  parseDurationBounds,
  parseRateBounds,
  sameFilters,
  sameScope,
  writeOptionsJson,
  writeOptionsParams,
  writeScopeJson,
  writeScopeParams,
  durationFields,
} from './serialize';

const R = '/lib/SFX';
const folder = (f: string) => ({ library_root: R, folder_path: f });

describe('scope fields', () => {
  it.each<[string, SearchScope | null, Record<string, unknown>]>([
    ['no scope writes nothing', null, {}],
    ['a folder scope writes root and folder', { library_root: R, folder_path: 'Drums/' }, { library_root: R, folder_path: 'Drums/' }],
    ['a whole library writes the root only', { library_root: R }, { library_root: R }],
    ['a plain scope with an empty root still writes it', { library_root: '' }, { library_root: '' }],
    [
      'three folders write scopes alone',
      scopeFromEntries([folder('A/'), folder('B/'), { library_root: R }]),
      { scopes: [{ library_root: R, folder_path: 'A/' }, { library_root: R, folder_path: 'B/' }, { library_root: R }] },
    ],
    ['all favourites writes the flag alone', ALL_FAVORITES_SCOPE, { favorites_only: true }],
    [
      'favourites within a folder',
      favoritesScopeFromEntries([folder('Drums/')]),
      { favorites_only: true, library_root: R, folder_path: 'Drums/' },
    ],
    [
      'favourites of two folders',
      favoritesScopeFromEntries([folder('A/'), folder('B/')]),
      { favorites_only: true, scopes: [{ library_root: R, folder_path: 'A/' }, { library_root: R, folder_path: 'B/' }] },
    ],
  ])('%s', (_name, scope, expected) => {
    const body: Record<string, unknown> = {};
    writeScopeJson(body, scope);
    expect(body).toEqual(expected);
    const params = new URLSearchParams();
    writeScopeParams(params, scope);
    const asText = Object.fromEntries(
      Object.entries(expected).map(([k, v]) => [k, typeof v === 'string' ? v : typeof v === 'boolean' ? String(v) : JSON.stringify(v)]),
    );
    expect(Object.fromEntries(params)).toEqual(asText);
  });
});

describe('option fields', () => {
  const options = {
    withinFileIds: [3, 1, 2],
    withinContext: ['wind'],
    shuffle: true,
    seed: 42,
    filters: { sampleRates: [48000], multichannel: false, durationMax: 10 },
    excludedScopes: [folder('Foley/')],
  };

  it('JSON form in order, lock ids and labels included', () => {
    const body: Record<string, unknown> = { query: 'q' };
    writeOptionsJson(body, options);
    expect(Object.keys(body)).toEqual(['query', 'within_file_ids', 'within_context', 'shuffle', 'seed', 'filters', 'excluded_scopes']);
    expect(body.filters).toEqual({ sample_rates: [48000], duration_max: 10 });
    expect(body.excluded_scopes).toEqual([{ library_root: R, folder_path: 'Foley/' }]);
  });

  it('query-string form moves the lock ids to the multipart part within_ids and drops the labels', () => {
    const params = new URLSearchParams();
    const form = new FormData();
    writeOptionsParams(params, options, form);
    expect(form.get('within_ids')).toBe('[3,1,2]');
    expect(Object.fromEntries(params)).toEqual({
      shuffle: 'true',
      seed: '42',
      filters: JSON.stringify({ sample_rates: [48000], duration_max: 10 }),
      excluded_scopes: JSON.stringify([{ library_root: R, folder_path: 'Foley/' }]),
    });
  });

  it('no options and inactive filters write nothing', () => {
    const body: Record<string, unknown> = {};
    writeOptionsJson(body, undefined);
    writeOptionsJson(body, { filters: { sampleRates: [], channels: [] } });
    expect(body).toEqual({});
  });
});

describe('filters', () => {
  it.each([
    [null, false, 0],
    [{ sampleRates: [], channels: [], multichannel: false }, false, 0],
    [{ durationMin: 0 }, true, 1],
    [{ sampleRateMax: 96000, channels: [2] }, true, 2],
    [{ sampleRates: [44100], multichannel: true, durationMax: 5 }, true, 3],
  ])('activity and groups of %j', (f, active, groups) => {
    expect(isFilterActive(f)).toBe(active);
    expect(activeFilterGroups(f)).toBe(groups);
  });

  it.each([
    [null, { sampleRates: [] }, true],
    [null, { durationMin: 0 }, false],
    [{ sampleRates: [48000, 44100] }, { sampleRates: [44100, 48000] }, true],
    [{ multichannel: true }, { multichannel: false, channels: [3] }, false],
    [{ channels: [2], durationMax: 5 }, { channels: [2], durationMax: 6 }, false],
  ])('sameFilters(%j, %j) is %s', (a, b, expected) => {
    expect(sameFilters(a, b)).toBe(expected);
  });

  it('wire form has only the set fields', () => {
    expect(filtersToWire({ sampleRateMin: 44100, multichannel: false, channels: [] })).toEqual({ sample_rate_min: 44100 });
  });

  it.each([
    [{ sampleRates: [44100, 22050] }, ['44.1 kHz', '22.05 kHz']],
    [{ sampleRateMin: 44100 }, ['≥ 44.1 kHz']],
    [{ sampleRateMin: 44100, sampleRateMax: 96000 }, ['44.1–96 kHz']],
    [{ channels: [1, 6], multichannel: true }, ['Mono', '6-channel', 'Multichannel']],
    [{ durationMin: 90 }, ['≥ 1m 30s']],
    [{ durationMin: 0 }, ['≥ 0m 00s']],
    [{ durationMin: 5, durationMax: 90.5 }, ['0m 05s to 1m 30.5s']],
    [{ durationMax: 10 }, ['≤ 0m 10s']],
  ])('chips of %j', (f, labels) => {
    expect(filterChips(f).map((c) => c.label)).toEqual(labels);
  });

  it('a chip removes only its own condition', () => {
    const chips = filterChips({ sampleRates: [48000], durationMin: 1, durationMax: 2 });
    expect(chips.find((c) => c.key === 'sr-48000')!.removed.sampleRates).toEqual([]);
    const dur = chips.find((c) => c.key === 'dur-range')!.removed;
    expect(isFilterActive(dur)).toBe(true);
    expect(dur.durationMin).toBeUndefined();
    expect(dur.durationMax).toBeUndefined();
  });
});

describe('popover field checks', () => {
  it.each([
    ['44.1', '', { ok: true, value: { min: 44100, max: undefined } }],
    ['96', '48', { ok: false, error: 'Min sample rate exceeds max' }],
    ['0', '', { ok: false, error: 'Min sample rate must be positive' }],
    ['abc', 'x', { ok: false, error: 'Min sample rate must be a number' }],
    ['', '-1', { ok: false, error: 'Max sample rate must be positive' }],
    ['  ', ' ', { ok: true, value: { min: undefined, max: undefined } }],
  ])('rates %j to %j', (min, max, expected) => {
    expect(parseRateBounds(min, max)).toEqual(expected);
  });

  it.each([
    [['1', '30', '', ''], { ok: true, value: { min: 90, max: undefined } }],
    [['', '60', '', ''], { ok: false, error: 'Min duration seconds must be 0–59' }],
    [['0', '0', '', ''], { ok: true, value: { min: 0, max: undefined } }],
    [['-1', '', '', ''], { ok: false, error: 'Min duration minutes must be 0 or more' }],
    [['x', '', '', 'y'], { ok: false, error: 'Min duration minutes must be a number' }],
    [['', '', '', 'y'], { ok: false, error: 'Max duration seconds must be a number' }],
    [['2', '', '1', ''], { ok: false, error: 'Min duration exceeds max' }],
  ])('durations %j', (fields, expected) => {
    const [a, b, c, d] = fields as [string, string, string, string];
    expect(parseDurationBounds(a, b, c, d)).toEqual(expected);
  });

  it.each([
    [90, ['1', '30']],
    [60, ['1', '']],
    [0, ['', '0']],
    [undefined, ['', '']],
  ])('duration %s fills the fields %j', (d, fields) => {
    expect(durationFields(d)).toEqual(fields);
  });
});

describe('scope and exclusion comparison', () => {
  it.each([
    [scopeFromEntries([folder('A/'), folder('B/')]), scopeFromEntries([folder('B/'), folder('A/')]), true],
    [favoritesScopeFromEntries([folder('A/')]), scopeFromEntries([folder('A/')]), false],
    [null, scopeFromEntries([folder('A/')]), false],
    [null, null, true],
    [{ library_root: R, folder_path: 'A/' }, { library_root: R, folder_path: 'A/', scopes: [] }, true],
  ])('sameScope %#', (a, b, expected) => {
    expect(sameScope(a, b)).toBe(expected);
  });

  it('exclusion keys ignore order', () => {
    expect(exclusionKey([folder('B/'), folder('A/')])).toBe(exclusionKey([folder('A/'), folder('B/')]));
    expect(exclusionKey(undefined)).toBe('');
  });
});
