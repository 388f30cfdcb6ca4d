import { describe, expect, it } from 'vitest';
import {
  addExclusions,
  ALL_FAVORITES_SCOPE,
  exclusionsAtCap,
  findBlockingExclusion,
  isWithin,
  MAX_EXCLUSIONS,
  reduceScope,
  removeExclusion,
  removeRootExclusions,
  scopeFromEntries,
  favoritesScopeFromEntries,
  scopeToExclusions,
  type ScopeEntry,
} from './model';

const R = '/lib/SFX';
const e = (folder?: string, root = R): ScopeEntry => (folder === undefined ? { library_root: root } : { library_root: root, folder_path: folder });

describe('containment', () => {
  it.each([
    ['same folder', e('Drums/'), e('Drums/'), true],
    ['sub-folder', e('Drums/Kicks/'), e('Drums/'), true],
    ['whole library contains every folder', e('Drums/Kicks/'), e(), true],
    ['ASCII capitals fold', e('drums/kicks/'), e('Drums/'), true],
    ['non-ASCII capitals keep their case', e('élan/'), e('Élan/'), false],
    ['backslash folder normalised', e('Drums\\Kicks'), e('Drums/'), true],
    ['a folder is not within its sibling with a common prefix', e('Drumsets/'), e('Drums/'), false],
    ['other library', e('Drums/', '/lib/Other'), e('Drums/'), false],
    ['a library is not within one of its folders', e(), e('Drums/'), false],
  ])('%s', (_name, entry, container, expected) => {
    expect(isWithin(entry, container)).toBe(expected);
  });

  it('the blocking exclusion is the exact entry, else the widest container', () => {
    const list = [e('Drums/Kicks/'), e('Drums/'), e()];
    expect(findBlockingExclusion(list, e('Drums/Kicks/'))).toEqual(e('Drums/Kicks/'));
    expect(findBlockingExclusion(list, e('Drums/Snares/'))).toEqual(e());
    expect(findBlockingExclusion([e('Drums/')], e('Foley/'))).toBeNull();
  });
});

describe('exclusion list', () => {
  it.each([
    ['a parent replaces its children', [e('Drums/Kicks/'), e('Drums/Snares/')], [e('Drums/')], [e('Drums/')]],
    ['a child of an excluded parent adds nothing', [e('Drums/')], [e('Drums/Kicks/')], [e('Drums/')]],
    ['the same entry twice stays one', [e('Foley/')], [e('Foley/')], [e('Foley/')]],
    ['unrelated entries are appended in order', [e('A/')], [e('B/'), e('C/')], [e('A/'), e('B/'), e('C/')]],
  ])('%s', (_name, start, added, expected) => {
    expect(addExclusions(start, added)).toEqual(expected);
  });

  it('stops silently at the cap of 200', () => {
    const full = Array.from({ length: MAX_EXCLUSIONS }, (_, i) => e(`F${i}/`));
    expect(exclusionsAtCap(full)).toBe(true);
    expect(addExclusions(full, [e('One more/')])).toHaveLength(MAX_EXCLUSIONS);
    expect(exclusionsAtCap(full.slice(1))).toBe(false);
    // A parent that replaces children still fits while it shrinks the list.
    expect(addExclusions([...full.slice(1), e('P/c/')], [e('P/')])).toHaveLength(MAX_EXCLUSIONS);
  });

  it('removes by key and by library', () => {
    const list = [e('A/'), e('B/'), e('A/', '/lib/Other')];
    expect(removeExclusion(list, e('A/'))).toEqual([e('B/'), e('A/', '/lib/Other')]);
    expect(removeRootExclusions(list, R)).toEqual([e('A/', '/lib/Other')]);
  });
});

describe('scope records and reduction', () => {
  const three = scopeFromEntries([e('A/'), e('B/'), e('C/')])!;

  it('builds scopes from entries', () => {
    expect(scopeFromEntries([])).toBeNull();
    expect(scopeFromEntries([e('A/')])).toEqual({ library_root: R, folder_path: 'A/' });
    expect(three.scopes).toHaveLength(3);
    expect(three.folder_path).toBe('A/');
    expect(favoritesScopeFromEntries([e()])).toEqual({ library_root: R, favorites_only: true });
  });

  it.each([
    ['nothing blocked returns the same scope', three, [] as ScopeEntry[], [] as string[], three],
    ['one excluded folder leaves the other two', three, [e('B/')], [], scopeFromEntries([e('A/'), e('C/')])],
    ['all excluded gives no scope', three, [e()], [], null],
    ['a disabled library blocks its folders', three, [], [R], null],
    [
      'a favourites scope with everything blocked becomes all favourites',
      favoritesScopeFromEntries([e('A/'), e('B/')]),
      [e('A/'), e('B/')],
      [],
      ALL_FAVORITES_SCOPE,
    ],
    ['all favourites is never reduced', ALL_FAVORITES_SCOPE, [e()], [R], ALL_FAVORITES_SCOPE],
    ['no scope stays none', null, [e()], [], null],
  ])('%s', (_name, scope, exclusions, disabled, expected) => {
    const out = reduceScope(scope, exclusions, disabled);
    if (expected === three || expected === ALL_FAVORITES_SCOPE) expect(out).toBe(expected);
    else expect(out).toEqual(expected);
  });

  it('a reduced favourites scope keeps favorites_only', () => {
    const fav = favoritesScopeFromEntries([e('A/'), e('B/'), e('C/')]);
    expect(reduceScope(fav, [e('A/')], [])).toEqual(favoritesScopeFromEntries([e('B/'), e('C/')]));
  });

  it('turns a plain scope into exclusions and a favourites scope into none', () => {
    expect(scopeToExclusions(three)).toEqual([e('A/'), e('B/'), e('C/')]);
    expect(scopeToExclusions(favoritesScopeFromEntries([e('A/')]))).toEqual([]);
    expect(scopeToExclusions(null)).toEqual([]);
  });
});
