// Back/forward history of searches: the entry record, when two entries count as the same search, and
// how a new entry is pushed.
import type { ScopeEntry, SearchScope } from '../scope/model';
import { exclusionKey, sameFilters, sameScope, type PropertyFilters } from './serialize';

export type ViewMode = 'browse' | 'text' | 'audio';

export interface LockLayer {
  label: string;
  ids: number[];
}

export interface SearchEntry {
  viewMode: ViewMode;
  query: string;
  alpha: number;
  scope: SearchScope | null;
  excludedScopes: ScopeEntry[];
  lockStack: LockLayer[];
  randomize: boolean;
  randomSeed: number;
  resultLimit: number;
  filters: PropertyFilters | null;
  audioFileName: string | null;
  audioFile: File | Blob | null;
  audioPath: string | null;
}

export const MAX_HISTORY = 50;

export interface History {
  entries: SearchEntry[];
  index: number;
}

export const emptyHistory: History = { entries: [], index: -1 };

export function entriesEqual(a: SearchEntry, b: SearchEntry, scopeInHistory: boolean): boolean {
  if (a.viewMode !== b.viewMode || a.query !== b.query || a.alpha !== b.alpha || a.randomize !== b.randomize) return false;
  if (!sameFilters(a.filters, b.filters)) return false;
  if ((a.audioFileName ?? null) !== (b.audioFileName ?? null) || (a.audioPath ?? null) !== (b.audioPath ?? null)) return false;
  if (a.lockStack.length !== b.lockStack.length) return false;
  for (let i = 0; i < a.lockStack.length; i++) {
    if (a.lockStack[i].label !== b.lockStack[i].label || a.lockStack[i].ids.length !== b.lockStack[i].ids.length) return false;
  }
  if (a.randomize && a.randomSeed !== b.randomSeed) return false;
  if (scopeInHistory) {
    if (!sameScope(a.scope, b.scope)) return false;
    if (exclusionKey(a.excludedScopes) !== exclusionKey(b.excludedScopes)) return false;
  }
  return true;
}

export function pushEntry(h: History, entry: SearchEntry, scopeInHistory: boolean): History {
  const current = h.index >= 0 ? h.entries[h.index] : undefined;
  if (current && entriesEqual(current, entry, scopeInHistory)) return h;
  const entries = [...h.entries.slice(0, h.index + 1), entry];
  while (entries.length > MAX_HISTORY) entries.shift();
  return { entries, index: entries.length - 1 };
}

/** The index of the first entry in that direction that differs from the current one, or -1. */
export function stepTarget(h: History, dir: -1 | 1, scopeInHistory: boolean): number {
  if (h.index < 0) return -1;
  const current = h.entries[h.index];
  for (let i = h.index + dir; i >= 0 && i < h.entries.length; i += dir) {
    if (!entriesEqual(h.entries[i], current, scopeInHistory)) return i;
  }
  return -1;
}
