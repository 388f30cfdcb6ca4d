// The favourites the sidecar keeps: single files, whole folders and exceptions inside favourite
// folders. Pure model functions; the hook in useFavorites.ts applies them optimistically.
import type { FavoriteFolder } from './names';

export interface FavoritesModel {
  filePaths: Set<string>;
  folders: Map<string, FavoriteFolder>;
  exclusionKeys: Set<string>;
}

export const emptyFavorites = (): FavoritesModel => ({ filePaths: new Set(), folders: new Map(), exclusionKeys: new Set() });

export interface FavoriteRow {
  file_path?: string;
  library_root?: string | null;
  relative_path?: string | null;
}

export function favoriteFolderKey(root: string, folder = ''): string {
  return JSON.stringify([root, folder]);
}

export function favoriteExclusionKey(root: string, relativePath: string): string {
  return JSON.stringify([root, relativePath.replace(/\\/g, '/')]);
}

export function modelFromAnswer(data: unknown): FavoritesModel {
  const d = (data ?? {}) as {
    paths?: unknown[];
    folders?: Array<{ library_root?: string; folder_path?: string; display_name?: string | null }>;
    exclusions?: Array<{ library_root?: string; relative_path?: string }>;
  };
  const m = emptyFavorites();
  for (const p of Array.isArray(d.paths) ? d.paths : []) if (typeof p === 'string') m.filePaths.add(p);
  for (const f of Array.isArray(d.folders) ? d.folders : []) {
    if (!f || typeof f.library_root !== 'string') continue;
    const folder = f.folder_path ?? '';
    m.folders.set(favoriteFolderKey(f.library_root, folder), {
      library_root: f.library_root,
      folder_path: folder,
      display_name: f.display_name ?? null,
    });
  }
  for (const x of Array.isArray(d.exclusions) ? d.exclusions : []) {
    if (!x || typeof x.library_root !== 'string') continue;
    m.exclusionKeys.add(favoriteExclusionKey(x.library_root, x.relative_path ?? ''));
  }
  return m;
}

function coveredByFolder(row: FavoriteRow, model: FavoritesModel): boolean {
  if (!row.library_root) return false;
  const rel = (row.relative_path ?? '').replace(/\\/g, '/');
  for (const f of model.folders.values()) {
    if (f.library_root !== row.library_root) continue;
    if (f.folder_path === '' || rel.startsWith(f.folder_path)) return true;
  }
  return false;
}

export function isFavorite(row: FavoriteRow, model: FavoritesModel): boolean {
  if (row.file_path && model.filePaths.has(row.file_path)) return true;
  if (row.library_root && model.exclusionKeys.has(favoriteExclusionKey(row.library_root, row.relative_path ?? ''))) {
    return false;
  }
  return coveredByFolder(row, model);
}

export type FavoriteStep = 'removeFavorite' | 'addFavorite' | 'addExclusion' | 'removeExclusion';

/** The changes that flip a file's favourite state, in the order they are sent, and the new model. */
export function planFileToggle(row: FavoriteRow, model: FavoritesModel): { steps: FavoriteStep[]; next: FavoritesModel } {
  const path = row.file_path;
  if (!path) return { steps: [], next: model };
  const favorite = isFavorite(row, model);
  const listed = model.filePaths.has(path);
  const covered = coveredByFolder(row, model);
  const key =
    row.library_root && row.relative_path ? favoriteExclusionKey(row.library_root, row.relative_path) : null;
  const excluded = key !== null && model.exclusionKeys.has(key);
  const steps: FavoriteStep[] = [];
  const filePaths = new Set(model.filePaths);
  const exclusionKeys = new Set(model.exclusionKeys);
  if (favorite) {
    if (listed) {
      filePaths.delete(path);
      steps.push('removeFavorite');
    }
    if (covered && key !== null) {
      exclusionKeys.add(key);
      steps.push('addExclusion');
    }
  } else {
    if (excluded && key !== null) {
      exclusionKeys.delete(key);
      steps.push('removeExclusion');
    }
    if (!covered) {
      filePaths.add(path);
      steps.push('addFavorite');
    }
  }
  if (steps.length === 0) return { steps, next: model };
  return { steps, next: { filePaths, folders: model.folders, exclusionKeys } };
}
