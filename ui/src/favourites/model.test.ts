import { describe, expect, it } from 'vitest';
import { favoriteExclusionKey, favoriteFolderKey, isFavorite, modelFromAnswer, planFileToggle, type FavoritesModel } from './model';
import { libraryDisplayNames, libraryName, scopeLabel, displayFolderPath, baseName } from './names';
import { ALL_FAVORITES_SCOPE, favoritesScopeFromEntries, scopeFromEntries } from '../scope/model';

const R = '/lib/SFX';
const row = (rel: string) => ({ file_path: `${R}/${rel}`, library_root: R, relative_path: rel });
const model = (m: Partial<{ paths: string[]; folders: Array<{ library_root: string; folder_path?: string; display_name?: string }>; exclusions: Array<{ library_root: string; relative_path: string }> }>): FavoritesModel =>
  modelFromAnswer(m);

describe('favourite state of a file', () => {
  it.each([
    ['listed', model({ paths: [`${R}/a.wav`] }), 'a.wav', true],
    ['under a favourite folder', model({ folders: [{ library_root: R, folder_path: 'Drums/' }] }), 'Drums/k.wav', true],
    ['folder match is case-sensitive', model({ folders: [{ library_root: R, folder_path: 'drums/' }] }), 'Drums/k.wav', false],
    ['a whole library', model({ folders: [{ library_root: R }] }), 'x/y.wav', true],
    [
      'an exception inside a favourite folder',
      model({ folders: [{ library_root: R, folder_path: 'Drums/' }], exclusions: [{ library_root: R, relative_path: 'Drums/k.wav' }] }),
      'Drums/k.wav',
      false,
    ],
    [
      'listed beats an exception',
      model({ paths: [`${R}/Drums/k.wav`], exclusions: [{ library_root: R, relative_path: 'Drums/k.wav' }] }),
      'Drums/k.wav',
      true,
    ],
  ])('%s', (_n, m, rel, expected) => {
    expect(isFavorite(row(rel), m)).toBe(expected);
  });

  it.each([
    ['plain file: add', model({}), 'a.wav', ['addFavorite']],
    ['listed file: remove', model({ paths: [`${R}/a.wav`] }), 'a.wav', ['removeFavorite']],
    ['covered file: add an exception', model({ folders: [{ library_root: R, folder_path: 'D/' }] }), 'D/a.wav', ['addExclusion']],
    [
      'covered and excepted: lift the exception',
      model({ folders: [{ library_root: R, folder_path: 'D/' }], exclusions: [{ library_root: R, relative_path: 'D/a.wav' }] }),
      'D/a.wav',
      ['removeExclusion'],
    ],
    [
      'listed and covered: remove the listing, then add an exception',
      model({ paths: [`${R}/D/a.wav`], folders: [{ library_root: R, folder_path: 'D/' }] }),
      'D/a.wav',
      ['removeFavorite', 'addExclusion'],
    ],
  ])('toggle %s', (_n, m, rel, steps) => {
    const plan = planFileToggle(row(rel), m);
    expect(plan.steps).toEqual(steps);
    expect(isFavorite(row(rel), plan.next)).toBe(!isFavorite(row(rel), m));
  });

  it('keys are JSON pairs with forward slashes', () => {
    expect(favoriteFolderKey(R)).toBe(JSON.stringify([R, '']));
    expect(favoriteExclusionKey('D:\\SFX', 'a\\b.wav')).toBe(JSON.stringify(['D:\\SFX', 'a/b.wav']));
  });
});

describe('names', () => {
  it('duplicate library names get a numbered suffix; a bare drive is named by its letter', () => {
    const names = libraryDisplayNames(['D:\\SFX', 'E:\\SFX', '/mnt/x/SFX/', 'f:\\']);
    expect([...names.values()]).toEqual(['SFX', 'SFX (Library02)', 'SFX (Library03)', 'F:\\']);
    expect(libraryName('/mnt/Sounds//')).toBe('Sounds');
    expect(baseName('a\\b\\c.wav')).toBe('c.wav');
    expect(displayFolderPath('Drums/Kicks/', '\\')).toBe('Drums\\Kicks');
  });

  it.each([
    [null, null],
    [ALL_FAVORITES_SCOPE, 'Favorites'],
    [scopeFromEntries([{ library_root: R, folder_path: 'Drums/Kicks/' }]), 'SFX › Drums/Kicks'],
    [scopeFromEntries([{ library_root: R, folder_path: 'A/' }, { library_root: R }]), '2 folders: A, SFX'],
    [favoritesScopeFromEntries([{ library_root: R, folder_path: 'Named/' }]), 'Favorites › My kit'],
    [favoritesScopeFromEntries([{ library_root: R, folder_path: 'A/' }, { library_root: R, folder_path: 'Named/' }]), 'Favorites · 2 folders: A, My kit'],
  ])('scope label %#', (scope, expected) => {
    const folders = model({ folders: [{ library_root: R, folder_path: 'Named/', display_name: 'My kit' }] }).folders;
    expect(scopeLabel(scope, [R], { sourcePaths: new Map(), sep: '/' }, folders)).toBe(expected);
  });
});
