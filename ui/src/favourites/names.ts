// How library roots, folders and scopes are named on screen.
import { scopeEntries, type SearchScope } from '../scope/model';

export interface PathDisplay {
  sourcePaths: Map<string, string>;
  sep: '/' | '\\';
}

export interface FavoriteFolder {
  library_root: string;
  folder_path: string;
  display_name: string | null;
}

export function platformSeparator(): '/' | '\\' {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  if (!nav) return '/';
  const platform = typeof nav.platform === 'string' ? nav.platform : '';
  const ua = typeof nav.userAgent === 'string' ? nav.userAgent : '';
  if (/^win/i.test(platform) || ua.includes('Windows')) return '\\';
  return '/';
}

export function makePathDisplay(sourcePaths: Record<string, string> = {}): PathDisplay {
  return { sourcePaths: new Map(Object.entries(sourcePaths)), sep: platformSeparator() };
}

export function toPlatformSeparators(path: string, sep: string): string {
  return sep === '\\' ? path.replace(/\//g, '\\') : path;
}

export function displayFolderPath(folder: string, sep: string): string {
  return toPlatformSeparators(folder.endsWith('/') ? folder.slice(0, -1) : folder, sep);
}

export function joinDisplayPath(rootLabel: string, relativePath: string, sep: string): string {
  const rel = toPlatformSeparators(relativePath, sep);
  return rootLabel ? rootLabel + sep + rel : rel;
}

const stripSeps = (p: string) => p.replace(/[\\/]+$/, '');

export function shownRootPath(root: string, sourcePaths?: Map<string, string>): string {
  return sourcePaths?.get(root) ?? root;
}

export function baseName(path: string): string {
  const p = stripSeps(path);
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return i >= 0 ? p.slice(i + 1) : p;
}

export function libraryName(root: string, sourcePaths?: Map<string, string>): string {
  const drive = /^([A-Za-z]):[\\/]*$/.exec(root);
  if (drive) return drive[1].toUpperCase() + ':\\';
  const shown = shownRootPath(root, sourcePaths);
  return baseName(shown) || shown;
}

export function libraryDisplayNames(roots: readonly string[], sourcePaths?: Map<string, string>): Map<string, string> {
  const seen = new Map<string, number>();
  const out = new Map<string, string>();
  for (const root of roots) {
    const plain = libraryName(root);
    const n = (seen.get(plain) ?? 0) + 1;
    seen.set(plain, n);
    const label = libraryName(root, sourcePaths);
    out.set(root, n === 1 ? label : `${label} (Library${String(n).padStart(2, '0')})`);
  }
  return out;
}

export function libraryLabel(root: string, roots: readonly string[], sourcePaths?: Map<string, string>): string {
  const names = libraryDisplayNames(roots, sourcePaths);
  return names.get(root) ?? names.get(stripSeps(root)) ?? libraryName(root, sourcePaths);
}

/** A library folder in one line: the library's name, then the folder below it (the library alone for its top). */
export function folderLabel(
  entry: { library_root: string; folder_path?: string },
  roots: readonly string[],
  sep: string,
  sourcePaths?: Map<string, string>,
): string {
  const name = libraryLabel(entry.library_root, roots, sourcePaths);
  return entry.folder_path ? name + ' › ' + toPlatformSeparators(stripSeps(entry.folder_path), sep) : name;
}

export function scopeLabel(
  scope: SearchScope | null | undefined,
  roots: readonly string[],
  pathDisplay: PathDisplay,
  favoriteFolders: Map<string, FavoriteFolder>,
): string | null {
  if (!scope) return null;
  const { sep, sourcePaths } = pathDisplay;
  const entries = scopeEntries(scope);
  const lib = (root: string) => libraryLabel(root, roots, sourcePaths);
  const entryLabel = (e: { library_root: string; folder_path?: string }) =>
    e.folder_path ? baseName(e.folder_path) : lib(e.library_root);
  const favName = (e: { library_root: string; folder_path?: string }) =>
    favoriteFolders.get(JSON.stringify([e.library_root, e.folder_path ?? '']))?.display_name ?? null;
  if (scope.favorites_only) {
    if (entries.length > 1) {
      return `Favorites · ${entries.length} folders: ${entries.map((e) => favName(e) || entryLabel(e)).join(', ')}`;
    }
    if (!scope.library_root) return 'Favorites';
    const name = favName(scope);
    if (name) return `Favorites › ${name}`;
    return `Favorites › ${folderLabel(scope, roots, sep, sourcePaths)}`;
  }
  if (entries.length > 1) return `${entries.length} folders: ${entries.map(entryLabel).join(', ')}`;
  return folderLabel(scope, roots, sep, sourcePaths);
}
