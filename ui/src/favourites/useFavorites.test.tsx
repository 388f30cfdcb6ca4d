import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SidecarEnvelope } from '../sidecar/client';
import { fakeSidecar } from '../test/fakeSidecar';
import { pageWrapper, testServices } from '../test/pageServices';
import { isFavorite } from './model';
import { useFavorites } from './useFavorites';

const sent: string[] = [];
let answers: Record<string, SidecarEnvelope | 'throw'> = {};
let stored: unknown = { paths: [], folders: [], exclusions: [] };
const answer = (name: string) => async () => {
  sent.push(name);
  const a = answers[name] ?? { success: true };
  if (a === 'throw') throw new TypeError('Failed to fetch');
  return a;
};

const client = () =>
  fakeSidecar({
    favorites: async () => {
      sent.push('load');
      return { success: true, data: stored };
    },
    addFavorite: answer('addFavorite'),
    removeFavorite: answer('removeFavorite'),
    addExclusion: answer('addExclusion'),
    removeExclusion: answer('removeExclusion'),
    addFolderFavorite: answer('addFolder'),
    removeFolderFavorite: answer('removeFolder'),
    renameFolderFavorite: answer('rename'),
  });
let sidecar: ReturnType<typeof client>;

const R = '/lib';
const row = { file_path: `${R}/D/a.wav`, library_root: R, relative_path: 'D/a.wav' };

function mount(favScope = false) {
  const host = { favoritesScopeShown: () => favScope, removeResultByPath: vi.fn(), restoreResult: vi.fn() };
  const hook = renderHook(() => useFavorites(true, host), { wrapper: pageWrapper(testServices({ sidecar })) });
  return { ...hook, host };
}

beforeEach(() => {
  sidecar = client();
  sent.length = 0;
  answers = {};
  stored = { paths: [], folders: [], exclusions: [] };
});

describe('favourites', () => {
  it('a refused star reverts the model and puts the removed row back', async () => {
    stored = { paths: [row.file_path] };
    const { result, host } = mount(true);
    await act(async () => {});
    expect(isFavorite(row, result.current.model)).toBe(true);
    answers.removeFavorite = { success: false, error: 'nope' };
    await act(async () => {
      await result.current.toggleFileFavorite(row);
    });
    expect(host.removeResultByPath).toHaveBeenCalledWith(row.file_path);
    expect(host.restoreResult).toHaveBeenCalledWith(row);
    expect(isFavorite(row, result.current.model)).toBe(true);
  });

  it('a refused toggle undoes only its own row, keeping a toggle accepted meanwhile', async () => {
    const other = { file_path: `${R}/D/c.wav`, library_root: R, relative_path: 'D/c.wav' };
    stored = { paths: [row.file_path] };
    const { result } = mount();
    await act(async () => {});
    // Row 0's removal is held, then refused; row 2's star is accepted while it waits.
    let refuse!: () => void;
    sidecar.removeFavorite.mockImplementationOnce(
      () => new Promise((resolve) => (refuse = () => resolve({ success: false, error: 'held' }))),
    );
    let first!: Promise<void>;
    await act(async () => {
      first = result.current.toggleFileFavorite(row);
    });
    await act(async () => {
      await result.current.toggleFileFavorite(other);
    });
    expect(isFavorite(other, result.current.model)).toBe(true);
    await act(async () => {
      refuse();
      await first;
    });
    expect(isFavorite(row, result.current.model)).toBe(true);
    expect(isFavorite(other, result.current.model)).toBe(true);
  });

  it('a toggle that fails after its first step reads the sidecar back instead of guessing', async () => {
    stored = { paths: [row.file_path], folders: [{ library_root: R, folder_path: 'D/' }] };
    const { result } = mount();
    await act(async () => {});
    answers.addExclusion = 'throw';
    // The sidecar took the removal; the exception never arrived.
    stored = { paths: [], folders: [{ library_root: R, folder_path: 'D/' }] };
    await act(async () => {
      await result.current.toggleFileFavorite(row);
    });
    expect(sent).toEqual(['load', 'removeFavorite', 'addExclusion', 'load']);
    expect(result.current.model.filePaths.size).toBe(0);
    expect(isFavorite(row, result.current.model)).toBe(true);
  });

  it('folder toggles undo only their own entry; renames send the trimmed text', async () => {
    const { result } = mount();
    await act(async () => {});
    answers.addFolder = { success: false };
    await act(async () => {
      await result.current.toggleFolderFavorite(R, 'D/');
    });
    expect(result.current.model.folders.size).toBe(0);
    answers.addFolder = { success: true };
    await act(async () => {
      await result.current.toggleFolderFavorite(R, 'D/');
    });
    await act(async () => {
      await result.current.renameFolderFavorite(R, 'D/', '   ');
    });
    expect(sent.filter((s) => s === 'rename')).toHaveLength(0);
    await act(async () => {
      await result.current.renameFolderFavorite(R, 'D/', '  Kit ');
    });
    expect([...result.current.model.folders.values()][0].display_name).toBe('Kit');
  });
});
