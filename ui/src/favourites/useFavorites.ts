// The page's one favourites model: loaded from the sidecar, changed optimistically, undone when the
// sidecar refuses.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSidecar, type SidecarClient, type SidecarEnvelope } from '../sidecar/client';
import {
  emptyFavorites,
  favoriteExclusionKey,
  favoriteFolderKey,
  isFavorite,
  modelFromAnswer,
  planFileToggle,
  type FavoriteRow,
  type FavoriteStep,
  type FavoritesModel,
} from './model';

export const RENAME_MAX_CHARS = 120;

/**
 * What renaming a favourite folder to `text` changes: the new display name (none for blanks) and the
 * text sent to the sidecar (empty to clear the name); none when the name stays as it is.
 */
export function plannedRename(text: string, current: string | null): { name: string | null; sent: string } | null {
  const sent = text.slice(0, RENAME_MAX_CHARS).trim();
  const name = sent === '' ? null : sent;
  return name === current ? null : { name, sent };
}

export interface FavoritesHost {
  /** The selected scope is a favourites scope (un-favourited rows leave the list). */
  favoritesScopeShown(): boolean;
  removeResultByPath(path: string): void;
  restoreResult(row: FavoriteRow): void;
}

export interface FavoritesApi {
  model: FavoritesModel;
  loadFavorites(): Promise<boolean>;
  toggleFileFavorite(row: FavoriteRow): Promise<void>;
  toggleFolderFavorite(root: string, folder: string): Promise<void>;
  renameFolderFavorite(root: string, folder: string, text: string): Promise<void>;
}

async function accepted(p: () => Promise<SidecarEnvelope>): Promise<boolean> {
  try {
    return (await p()).success === true;
  } catch {
    return false;
  }
}

function sendStep(sidecar: SidecarClient, step: FavoriteStep, row: FavoriteRow): Promise<boolean> {
  const path = row.file_path ?? '';
  const root = row.library_root ?? '';
  const rel = (row.relative_path ?? '').replace(/\\/g, '/');
  switch (step) {
    case 'removeFavorite':
      return accepted(() => sidecar.removeFavorite(path));
    case 'addFavorite':
      return accepted(() => sidecar.addFavorite(path));
    case 'addExclusion':
      return accepted(() => sidecar.addExclusion(root, rel));
    case 'removeExclusion':
      return accepted(() => sidecar.removeExclusion(root, rel));
  }
}

export function useFavorites(ready: boolean, host: FavoritesHost): FavoritesApi {
  const sidecar = useSidecar();
  const [model, setModelState] = useState<FavoritesModel>(emptyFavorites);
  const modelRef = useRef(model);
  const hostRef = useRef(host);
  hostRef.current = host;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const setModel = useCallback((m: FavoritesModel) => {
    modelRef.current = m;
    if (live.current) setModelState(m);
  }, []);

  const loadFavorites = useCallback(async () => {
    try {
      const answer = await sidecar.favorites();
      if (!live.current || !answer.success) return false;
      setModel(modelFromAnswer(answer.data));
      return true;
    } catch {
      return false;
    }
  }, [setModel, sidecar]);

  useEffect(() => {
    if (ready) void loadFavorites();
  }, [ready, loadFavorites]);

  const toggleFileFavorite = useCallback(
    async (row: FavoriteRow) => {
      if (!row.file_path) return;
      const before = modelRef.current;
      const { steps, next } = planFileToggle(row, before);
      if (steps.length === 0) return;
      setModel(next);
      const wasFavorite = isFavorite(row, before);
      let removed = false;
      if (wasFavorite && hostRef.current.favoritesScopeShown() && !isFavorite(row, next)) {
        hostRef.current.removeResultByPath(row.file_path);
        removed = true;
      }
      let done = 0;
      for (const step of steps) {
        if (!(await sendStep(sidecar, step, row))) break;
        done++;
      }
      if (done === steps.length) return;
      // Steps that went through stay on the sidecar: after a partial failure the sidecar's own list
      // is the truth, so it is read back; only when nothing changed there is the old model put back.
      if (done > 0 && (await loadFavorites())) {
        if (removed && isFavorite(row, modelRef.current)) hostRef.current.restoreResult(row);
        return;
      }
      // Nothing went through: only this row's entries go back to what they were, so that toggles of
      // other rows accepted meanwhile stay (the folder toggles undo the same way).
      const now = modelRef.current;
      const filePaths = new Set(now.filePaths);
      if (before.filePaths.has(row.file_path)) filePaths.add(row.file_path);
      else filePaths.delete(row.file_path);
      const exclusionKeys = new Set(now.exclusionKeys);
      if (row.library_root && row.relative_path) {
        const key = favoriteExclusionKey(row.library_root, row.relative_path);
        if (before.exclusionKeys.has(key)) exclusionKeys.add(key);
        else exclusionKeys.delete(key);
      }
      setModel({ ...now, filePaths, exclusionKeys });
      if (removed) hostRef.current.restoreResult(row);
    },
    [setModel, loadFavorites, sidecar],
  );

  const toggleFolderFavorite = useCallback(
    async (root: string, folder: string) => {
      const key = favoriteFolderKey(root, folder);
      const had = modelRef.current.folders.get(key);
      const folders = new Map(modelRef.current.folders);
      if (had) folders.delete(key);
      else folders.set(key, { library_root: root, folder_path: folder, display_name: null });
      setModel({ ...modelRef.current, folders });
      const ok = await accepted(() =>
        had ? sidecar.removeFolderFavorite(root, folder) : sidecar.addFolderFavorite(root, folder),
      );
      if (ok) return;
      const now = new Map(modelRef.current.folders);
      if (had) now.set(key, had);
      else now.delete(key);
      setModel({ ...modelRef.current, folders: now });
    },
    [setModel, sidecar],
  );

  const renameFolderFavorite = useCallback(
    async (root: string, folder: string, text: string) => {
      const key = favoriteFolderKey(root, folder);
      const entry = modelRef.current.folders.get(key);
      if (!entry) return;
      const plan = plannedRename(text, entry.display_name);
      if (!plan) return;
      const folders = new Map(modelRef.current.folders);
      folders.set(key, { ...entry, display_name: plan.name });
      setModel({ ...modelRef.current, folders });
      const ok = await accepted(() => sidecar.renameFolderFavorite(root, folder, plan.sent));
      if (ok || !modelRef.current.folders.has(key)) return;
      const back = new Map(modelRef.current.folders);
      back.set(key, entry);
      setModel({ ...modelRef.current, folders: back });
    },
    [setModel, sidecar],
  );

  // The same object until the model changes, so the parts that show only the favourites (the
  // sidebar) are not drawn again for a search answer.
  return useMemo(
    () => ({ model, loadFavorites, toggleFileFavorite, toggleFolderFavorite, renameFolderFavorite }),
    [model, loadFavorites, toggleFileFavorite, toggleFolderFavorite, renameFolderFavorite],
  );
}
