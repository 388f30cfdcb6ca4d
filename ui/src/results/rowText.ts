// The figures and labels a result row shows.
import { baseName, joinDisplayPath, libraryDisplayNames, libraryName, type PathDisplay } from '../favourites/names';

export function rateText(rate: number): string {
  if (rate >= 1000) return `${Number((rate / 1000).toFixed(3))}kHz`;
  return `${rate}Hz`;
}

export function channelsText(n: number): string {
  return n === 1 ? 'mono' : n === 2 ? 'stereo' : `${n}ch`;
}

export function durationLabel(s: number): string {
  if (s < 1) return `${Math.round(s * 1000)}ms`;
  if (s < 60) return `${s.toFixed(1)}s`;
  const m = Math.floor(s / 60);
  return `${m}m ${Math.floor(s - m * 60)}s`;
}

export interface MatchBadge {
  letter: 'H' | 'S' | 'K';
  label: string;
  title: string;
}

export function matchBadge(row: { semantic_score?: number; matched_fields?: string[] }, browsing: boolean): MatchBadge | null {
  if (browsing) return null;
  const sonic = (row.semantic_score ?? 0) > 0;
  const fields = row.matched_fields ?? [];
  const keyword = fields.length > 0;
  const text = fields.join(', ');
  if (sonic && keyword) return { letter: 'H', label: 'Hybrid result', title: `Hybrid result - Sonic similarity + Keyword: ${text}` };
  if (sonic) return { letter: 'S', label: 'Sonic result', title: 'Sonic result - Sonic similarity' };
  if (keyword) return { letter: 'K', label: 'Keyword result', title: `Keyword result - Keyword: ${text}` };
  return null;
}

/** The library root of a row: its path without the trailing relative path, when it ends with it. */
export function rowRoot(filePath: string, relativePath: string): string | null {
  if (!relativePath || !filePath.endsWith(relativePath)) return null;
  return filePath.slice(0, filePath.length - relativePath.length).replace(/[\\/]+$/, '');
}

/** Library display names keyed by root without trailing separators. */
export function rootNames(libraryPaths: readonly string[], pathDisplay: PathDisplay): Map<string, string> {
  return new Map([...libraryDisplayNames(libraryPaths, pathDisplay.sourcePaths)].map(([r, n]) => [r.replace(/[\\/]+$/, ''), n]));
}

export function libraryLine(
  row: { file_path: string; relative_path: string },
  libraryPaths: readonly string[] | Map<string, string>,
  pathDisplay: PathDisplay,
): string {
  const root = rowRoot(row.file_path, row.relative_path);
  let name = '';
  if (root !== null) {
    const names = libraryPaths instanceof Map ? libraryPaths : rootNames(libraryPaths, pathDisplay);
    name = names.get(root) ?? libraryName(root, pathDisplay.sourcePaths);
  }
  return joinDisplayPath(name, row.relative_path, pathDisplay.sep);
}

export { baseName };

export const UNAVAILABLE_TEXTS = {
  unreachable: {
    label: 'unavailable',
    title: "This file's source (drive, network share, or cloud sync) couldn't be read this session.",
  },
  missing: {
    label: 'missing',
    title:
      'This file is no longer at the indexed location. Reindex the library to update the results or place it in the indexed location.',
  },
} as const;
