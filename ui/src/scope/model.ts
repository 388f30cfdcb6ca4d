// Scopes (what searching and browsing are narrowed to) and the folder exclusion list: pure records
// and the rules over them. The search state stores them, the request writers send them and the
// sidebar builds them.

export interface ScopeEntry {
  library_root: string;
  folder_path?: string;
}

export interface SearchScope {
  library_root: string;
  folder_path?: string;
  favorites_only?: boolean;
  scopes?: ScopeEntry[];
}

export const MAX_EXCLUSIONS = 200;

export const ALL_FAVORITES_SCOPE: SearchScope = Object.freeze({ library_root: '', favorites_only: true }) as SearchScope;

export function scopeKey(entry: ScopeEntry): string {
  return JSON.stringify([entry.library_root, entry.folder_path ?? '']);
}

/** The entries a scope narrows to: its `scopes` list, else its single entry. */
export function scopeEntries(scope: SearchScope): ScopeEntry[] {
  if (scope.scopes && scope.scopes.length > 0) return scope.scopes;
  const e: ScopeEntry = { library_root: scope.library_root };
  if (scope.folder_path) e.folder_path = scope.folder_path;
  return [e];
}

function normFolder(folder: string | undefined): string {
  const f = (folder ?? '').replace(/\\/g, '/');
  if (f === '') return '';
  return f.endsWith('/') ? f : f + '/';
}

// Only the ASCII capitals fold: folder names in other scripts compare with case.
function asciiLower(s: string): string {
  return s.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
}

export function isWithin(entry: ScopeEntry, container: ScopeEntry): boolean {
  if (entry.library_root !== container.library_root) return false;
  const outer = asciiLower(normFolder(container.folder_path));
  if (outer === '') return true;
  const inner = asciiLower(normFolder(entry.folder_path));
  return inner.startsWith(outer) || inner.startsWith(outer.replace(/\//g, '\\'));
}

export function findBlockingExclusion(exclusions: readonly ScopeEntry[], entry: ScopeEntry): ScopeEntry | null {
  const key = scopeKey(entry);
  const same = exclusions.find((x) => scopeKey(x) === key);
  if (same) return same;
  let best: ScopeEntry | null = null;
  for (const x of exclusions) {
    if (!isWithin(entry, x)) continue;
    if (best === null || normFolder(x.folder_path).length < normFolder(best.folder_path).length) best = x;
  }
  return best;
}

function addOne(list: ScopeEntry[], entry: ScopeEntry): ScopeEntry[] {
  const key = scopeKey(entry);
  const kept = list.filter((x) => scopeKey(x) !== key && !isWithin(x, entry));
  if (kept.some((x) => isWithin(entry, x))) return kept;
  if (kept.length >= MAX_EXCLUSIONS) return kept;
  return [...kept, entry];
}

export function addExclusions(exclusions: readonly ScopeEntry[], entries: readonly ScopeEntry[]): ScopeEntry[] {
  let list = [...exclusions];
  for (const e of entries) list = addOne(list, e);
  return list;
}

export function removeExclusion(exclusions: readonly ScopeEntry[], entry: ScopeEntry): ScopeEntry[] {
  const key = scopeKey(entry);
  return exclusions.filter((x) => scopeKey(x) !== key);
}

export function removeRootExclusions(exclusions: readonly ScopeEntry[], root: string): ScopeEntry[] {
  return exclusions.filter((x) => x.library_root !== root);
}

export function exclusionsAtCap(exclusions: readonly ScopeEntry[]): boolean {
  return exclusions.length >= MAX_EXCLUSIONS;
}

function buildScope(entries: ScopeEntry[], favoritesOnly: boolean): SearchScope | null {
  if (entries.length === 0) return null;
  const first = entries[0];
  const scope: SearchScope = { library_root: first.library_root };
  if (first.folder_path !== undefined) scope.folder_path = first.folder_path;
  if (favoritesOnly) scope.favorites_only = true;
  if (entries.length >= 2) scope.scopes = entries.map((e) => ({ ...e }));
  return scope;
}

export function scopeFromEntries(entries: readonly ScopeEntry[]): SearchScope | null {
  return buildScope([...entries], false);
}

export function favoritesScopeFromEntries(entries: readonly ScopeEntry[]): SearchScope | null {
  return buildScope([...entries], true);
}

export function isAllFavorites(scope: SearchScope | null | undefined): boolean {
  return !!scope && scope.favorites_only === true && scope.library_root === '' && !(scope.scopes && scope.scopes.length);
}

export function reduceScope(
  scope: SearchScope | null | undefined,
  exclusions: readonly ScopeEntry[],
  disabledRoots: readonly string[],
): SearchScope | null {
  if (!scope) return null;
  if (isAllFavorites(scope)) return scope;
  const blockers: ScopeEntry[] = [...exclusions, ...disabledRoots.map((r) => ({ library_root: r }))];
  const entries = scopeEntries(scope);
  const kept = entries.filter((e) => !blockers.some((b) => isWithin(e, b)));
  if (kept.length === entries.length) return scope;
  const fav = scope.favorites_only === true;
  if (kept.length === 0) return fav ? ALL_FAVORITES_SCOPE : null;
  return buildScope(kept, fav);
}

export function scopeToExclusions(scope: SearchScope | null | undefined): ScopeEntry[] {
  if (!scope || scope.favorites_only) return [];
  return scopeEntries(scope).map((e) => {
    const out: ScopeEntry = { library_root: e.library_root };
    if (e.folder_path) out.folder_path = e.folder_path;
    return out;
  });
}
