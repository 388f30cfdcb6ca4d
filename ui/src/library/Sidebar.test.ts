import { describe, expect, it } from 'vitest';
import { buildFolderTree, nextScope, scopeRefusal } from './Sidebar';
import { MAX_EXCLUSIONS, exclusionsAtCap, scopeEntries } from '../scope/model';

describe('sidebar model', () => {
  it('builds the tree in first-met order with display paths in the platform separator', () => {
    const tree = buildFolderTree(['Doors/Wood/', 'Doors/', 'Clicks/'], '\\');
    expect(tree.map((n) => n.name)).toEqual(['Doors', 'Clicks']);
    expect(tree[0].children[0]).toMatchObject({ name: 'Wood', relativePath: 'Doors/Wood/', displayPath: 'Doors\\Wood' });
  });

  it('refuses a disabled library and an excluded folder with their messages', () => {
    expect(scopeRefusal({ library_root: '/lib/SFX', folder_path: 'A/' }, [], ['/lib/SFX'])?.message).toBe(
      "Can't scope to a disabled library. Enable SFX first.",
    );
    expect(scopeRefusal({ library_root: '/lib/SFX', folder_path: 'A/B/' }, [{ library_root: '/lib/SFX', folder_path: 'A/' }], [])?.message).toBe(
      "Can't scope to an excluded folder. Include A again first.",
    );
  });

  it('clicking the only selected folder clears; modifier-clicks add and remove entries', () => {
    const a = { library_root: '/l', folder_path: 'A/' };
    const b = { library_root: '/l', folder_path: 'B/' };
    const one = nextScope(null, a, false, false)!;
    expect(nextScope(one, a, false, false)).toBeNull();
    const two = nextScope(one, b, true, false)!;
    expect(two.scopes).toHaveLength(2);
    expect(scopeEntries(nextScope(two, b, true, false)!)).toEqual([a]);
  });

  it('has a cap of 200 exclusions', () => {
    expect(exclusionsAtCap(Array.from({ length: MAX_EXCLUSIONS }, (_, i) => ({ library_root: '/l', folder_path: `${i}/` })))).toBe(true);
  });
});
