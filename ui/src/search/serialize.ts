// Property filters, the comparisons the search state makes on scopes and exclusion lists, and how a
// scope, exclusions, filters and search options are written into a sidecar request.
import { scopeEntries, scopeKey, type ScopeEntry, type SearchScope } from '../scope/model';

export type JsonBody = Record<string, unknown>;

/** The browse route's own query fields. */
export interface BrowseFields {
  filters?: PropertyFilters;
  shuffle?: boolean;
  seed?: number | null;
  excludedScopes?: ScopeEntry[];
}

export interface PropertyFilters {
  sampleRates?: number[];
  sampleRateMin?: number;
  sampleRateMax?: number;
  channels?: number[];
  multichannel?: boolean;
  durationMin?: number;
  durationMax?: number;
}

export interface SearchOptions {
  withinFileIds?: number[];
  withinContext?: string[];
  shuffle?: boolean;
  seed?: number;
  filters?: PropertyFilters;
  excludedScopes?: ScopeEntry[];
}

export const OFFERED_RATES = [44100, 48000, 88200, 96000, 176400, 192000];

const isSet = (v: number | undefined | null): v is number => typeof v === 'number' && !Number.isNaN(v);

export function isFilterActive(f: PropertyFilters | null | undefined): f is PropertyFilters {
  if (!f) return false;
  return (
    (f.sampleRates?.length ?? 0) > 0 ||
    (f.channels?.length ?? 0) > 0 ||
    isSet(f.sampleRateMin) ||
    isSet(f.sampleRateMax) ||
    isSet(f.durationMin) ||
    isSet(f.durationMax) ||
    f.multichannel === true
  );
}

export function activeFilterGroups(f: PropertyFilters | null | undefined): number {
  if (!isFilterActive(f)) return 0;
  let n = 0;
  if ((f.sampleRates?.length ?? 0) > 0 || isSet(f.sampleRateMin) || isSet(f.sampleRateMax)) n++;
  if ((f.channels?.length ?? 0) > 0 || f.multichannel === true) n++;
  if (isSet(f.durationMin) || isSet(f.durationMax)) n++;
  return n;
}

const sortedNums = (l: number[] | undefined) => [...(l ?? [])].sort((a, b) => a - b).join(',');
const bound = (v: number | undefined) => (isSet(v) ? String(v) : '');

export function sameFilters(a: PropertyFilters | null | undefined, b: PropertyFilters | null | undefined): boolean {
  const aa = isFilterActive(a);
  const bb = isFilterActive(b);
  if (!aa || !bb) return aa === bb;
  return (
    sortedNums(a.sampleRates) === sortedNums(b.sampleRates) &&
    bound(a.sampleRateMin) === bound(b.sampleRateMin) &&
    bound(a.sampleRateMax) === bound(b.sampleRateMax) &&
    sortedNums(a.channels) === sortedNums(b.channels) &&
    (a.multichannel === true) === (b.multichannel === true) &&
    bound(a.durationMin) === bound(b.durationMin) &&
    bound(a.durationMax) === bound(b.durationMax)
  );
}

export function sameScope(a: SearchScope | null | undefined, b: SearchScope | null | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  if ((a.favorites_only === true) !== (b.favorites_only === true)) return false;
  const ka = scopeEntries(a).map(scopeKey).sort();
  const kb = scopeEntries(b).map(scopeKey).sort();
  return ka.length === kb.length && ka.every((k, i) => k === kb[i]);
}

export function exclusionKey(list: readonly ScopeEntry[] | null | undefined): string {
  return (list ?? []).map(scopeKey).sort().join('|');
}

export function filtersToWire(f: PropertyFilters): Record<string, unknown> {
  const w: Record<string, unknown> = {};
  if (f.sampleRates?.length) w.sample_rates = [...f.sampleRates];
  if (isSet(f.sampleRateMin)) w.sample_rate_min = f.sampleRateMin;
  if (isSet(f.sampleRateMax)) w.sample_rate_max = f.sampleRateMax;
  if (f.channels?.length) w.channels = [...f.channels];
  if (f.multichannel === true) w.multichannel = true;
  if (isSet(f.durationMin)) w.duration_min = f.durationMin;
  if (isSet(f.durationMax)) w.duration_max = f.durationMax;
  return w;
}

function entryWire(e: ScopeEntry): Record<string, string> {
  const out: Record<string, string> = { library_root: e.library_root };
  if (e.folder_path) out.folder_path = e.folder_path;
  return out;
}

/** The scope fields as key/value pairs, in the order they are written. */
function scopeFields(scope: SearchScope | null | undefined): Array<[string, unknown]> {
  if (!scope) return [];
  const out: Array<[string, unknown]> = [];
  const many = (scope.scopes?.length ?? 0) >= 2;
  if (scope.favorites_only === true) {
    out.push(['favorites_only', true]);
    if (many) out.push(['scopes', scope.scopes!.map(entryWire)]);
    else {
      if (scope.library_root) out.push(['library_root', scope.library_root]);
      if (scope.folder_path) out.push(['folder_path', scope.folder_path]);
    }
    return out;
  }
  if (many) return [['scopes', scope.scopes!.map(entryWire)]];
  out.push(['library_root', scope.library_root ?? '']);
  if (scope.folder_path) out.push(['folder_path', scope.folder_path]);
  return out;
}

const asParam = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'boolean' ? String(v) : JSON.stringify(v));

export function writeScopeJson(body: JsonBody, scope: SearchScope | null | undefined): void {
  for (const [k, v] of scopeFields(scope)) body[k] = v;
}

export function writeScopeParams(params: URLSearchParams, scope: SearchScope | null | undefined): void {
  for (const [k, v] of scopeFields(scope)) params.set(k, asParam(v));
}

export function writeOptionsJson(body: JsonBody, options: SearchOptions | null | undefined): void {
  if (!options) return;
  if (options.withinFileIds) body.within_file_ids = [...options.withinFileIds];
  if (options.withinContext && options.withinContext.length) body.within_context = [...options.withinContext];
  if (options.shuffle) {
    body.shuffle = true;
    if (isSet(options.seed)) body.seed = options.seed;
  }
  if (isFilterActive(options.filters)) body.filters = filtersToWire(options.filters);
  if (options.excludedScopes && options.excludedScopes.length) body.excluded_scopes = options.excludedScopes.map(entryWire);
}

export function writeOptionsParams(params: URLSearchParams, options: SearchOptions | null | undefined, form: FormData): void {
  if (!options) return;
  if (options.withinFileIds) form.append('within_ids', JSON.stringify(options.withinFileIds));
  writeBrowseParams(params, {
    filters: options.filters,
    shuffle: options.shuffle,
    seed: options.seed,
    excludedScopes: options.excludedScopes,
  });
}

export function writeBrowseParams(params: URLSearchParams, browse: BrowseFields): void {
  if (browse.shuffle) {
    params.set('shuffle', 'true');
    if (isSet(browse.seed)) params.set('seed', String(browse.seed));
  }
  const f = browse.filters;
  if (isFilterActive(f)) params.set('filters', JSON.stringify(filtersToWire(f)));
  const ex = browse.excludedScopes;
  if (ex && ex.length) params.set('excluded_scopes', JSON.stringify(ex.map(entryWire)));
}


// --- texts ---

function trimDecimals(n: number, places: number): string {
  return String(Number(n.toFixed(places)));
}

export function khzText(rateHz: number): string {
  return trimDecimals(rateHz / 1000, 3);
}

export function durationText(s: number): string {
  const m = Math.floor(s / 60);
  const rest = s - 60 * m;
  const restText = Number.isInteger(rest) ? String(rest).padStart(2, '0') : trimDecimals(rest, 3);
  return `${m}m ${restText}s`;
}

export function channelText(n: number): string {
  return n === 1 ? 'Mono' : n === 2 ? 'Stereo' : `${n}-channel`;
}

function rangeText(min: string | null, max: string | null, sep: string): string {
  if (min !== null && max !== null) return min + sep + max;
  if (min !== null) return '≥ ' + min;
  return '≤ ' + (max ?? '');
}

export interface FilterChip {
  key: string;
  label: string;
  title: string;
  removed: PropertyFilters;
}

export function filterChips(f: PropertyFilters | null | undefined): FilterChip[] {
  if (!isFilterActive(f)) return [];
  const chips: FilterChip[] = [];
  for (const r of f.sampleRates ?? []) {
    chips.push({
      key: `sr-${r}`,
      label: `${khzText(r)} kHz`,
      title: `Only files sampled at exactly ${r} Hz`,
      removed: { ...f, sampleRates: (f.sampleRates ?? []).filter((x) => x !== r) },
    });
  }
  if (isSet(f.sampleRateMin) || isSet(f.sampleRateMax)) {
    chips.push({
      key: 'sr-range',
      label:
        rangeText(
          isSet(f.sampleRateMin) ? khzText(f.sampleRateMin) : null,
          isSet(f.sampleRateMax) ? khzText(f.sampleRateMax) : null,
          '–',
        ) + ' kHz',
      title: 'Sample-rate range (inclusive)',
      removed: { ...f, sampleRateMin: undefined, sampleRateMax: undefined },
    });
  }
  for (const n of f.channels ?? []) {
    chips.push({
      key: `ch-${n}`,
      label: channelText(n),
      title: `Only ${n}-channel files`,
      removed: { ...f, channels: (f.channels ?? []).filter((x) => x !== n) },
    });
  }
  if (f.multichannel === true) {
    chips.push({ key: 'ch-multi', label: 'Multichannel', title: `Files with ${3}+ channels`, removed: { ...f, multichannel: false } });
  }
  if (isSet(f.durationMin) || isSet(f.durationMax)) {
    chips.push({
      key: 'dur-range',
      label: rangeText(
        isSet(f.durationMin) ? durationText(f.durationMin) : null,
        isSet(f.durationMax) ? durationText(f.durationMax) : null,
        ' to ',
      ),
      title: 'Duration range (inclusive)',
      removed: { ...f, durationMin: undefined, durationMax: undefined },
    });
  }
  return chips;
}

// --- popover field validation ---

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

/** Sample-rate bounds typed in kHz; empty fields clear their bound. */
export function parseRateBounds(minText: string, maxText: string): Checked<{ min?: number; max?: number }> {
  const one = (text: string, name: string): Checked<number | undefined> => {
    const t = text.trim();
    if (t === '') return { ok: true, value: undefined };
    const n = Number(t);
    if (!Number.isFinite(n)) return { ok: false, error: `${name} must be a number` };
    if (!(n > 0)) return { ok: false, error: `${name} must be positive` };
    return { ok: true, value: n };
  };
  const min = one(minText, 'Min sample rate');
  if (!min.ok) return min;
  const max = one(maxText, 'Max sample rate');
  if (!max.ok) return max;
  if (min.value !== undefined && max.value !== undefined && min.value > max.value) {
    return { ok: false, error: 'Min sample rate exceeds max' };
  }
  return {
    ok: true,
    value: {
      min: min.value === undefined ? undefined : Math.round(min.value * 1000),
      max: max.value === undefined ? undefined : Math.round(max.value * 1000),
    },
  };
}

/** Duration bounds typed as minutes and seconds; both fields empty leaves a bound unset. */
export function parseDurationBounds(
  minMinutes: string,
  minSeconds: string,
  maxMinutes: string,
  maxSeconds: string,
): Checked<{ min?: number; max?: number }> {
  const one = (mText: string, sText: string, name: string): Checked<number | undefined> => {
    const mt = mText.trim();
    const st = sText.trim();
    if (mt === '' && st === '') return { ok: true, value: undefined };
    const m = mt === '' ? 0 : Number(mt);
    const s = st === '' ? 0 : Number(st);
    if (!Number.isFinite(m)) return { ok: false, error: `${name} minutes must be a number` };
    if (m < 0) return { ok: false, error: `${name} minutes must be 0 or more` };
    if (!Number.isFinite(s)) return { ok: false, error: `${name} seconds must be a number` };
    if (s < 0 || s >= 60) return { ok: false, error: `${name} seconds must be 0–59` };
    return { ok: true, value: m * 60 + s };
  };
  const min = one(minMinutes, minSeconds, 'Min duration');
  if (!min.ok) return min;
  const max = one(maxMinutes, maxSeconds, 'Max duration');
  if (!max.ok) return max;
  if (min.value !== undefined && max.value !== undefined && min.value > max.value) {
    return { ok: false, error: 'Min duration exceeds max' };
  }
  return { ok: true, value: { min: min.value, max: max.value } };
}

/** Splits a duration bound into the popover's minutes and seconds fields. */
export function durationFields(d: number | undefined): [string, string] {
  if (!isSet(d)) return ['', ''];
  const m = Math.floor(d / 60);
  const s = Number((d - 60 * m).toFixed(3));
  return [m > 0 ? String(m) : '', s > 0 || m === 0 ? String(s) : ''];
}
