import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { buildFolderTree, favoriteRows, RenameField, subFolders } from './Sidebar';
import { plannedRename } from '../favourites/useFavorites';

describe('favourite folders in the sidebar', () => {
  it('label by display name, else by library and folder in the platform separator, in locale order', () => {
    const roots = ['D:\\SFX', 'E:\\SFX'];
    const rows = favoriteRows(
      [
        { library_root: 'E:\\SFX', folder_path: 'Doors/Wood/', display_name: null },
        { library_root: 'D:\\SFX', folder_path: '', display_name: null },
        { library_root: 'D:\\SFX', folder_path: 'Kicks/', display_name: 'apex kit' },
      ],
      roots,
      '\\',
    );
    expect(rows.map((r) => [r.label, r.physical])).toEqual([
      ['apex kit', 'SFX › Kicks'],
      ['SFX', 'SFX'],
      ['SFX (Library02) › Doors\\Wood', 'SFX (Library02) › Doors\\Wood'],
    ]);
  });

  it('finds the folders below a favourite folder in its library tree', () => {
    const tree = buildFolderTree(['Doors/', 'Doors/Wood/', 'Doors/Wood/Old/', 'Doors/Metal/', 'Clicks/'], '/');
    expect(subFolders(tree, 'Doors/').map((n) => n.relativePath)).toEqual(['Doors/Wood/', 'Doors/Metal/']);
    expect(subFolders(tree, 'Doors/Wood/').map((n) => n.name)).toEqual(['Old']);
    expect(subFolders(tree, '').map((n) => n.name)).toEqual(['Doors', 'Clicks']);
    expect(subFolders(tree, 'Gone/')).toEqual([]);
    expect(subFolders(tree, 'Clicks/')).toEqual([]);
  });

  it.each([
    ['  Kit ', null, { name: 'Kit', sent: 'Kit' }],
    ['   ', 'Kit', { name: null, sent: '' }],
    ['Kit', 'Kit', null],
    ['  ', null, null],
    ['x'.repeat(130), null, { name: 'x'.repeat(120), sent: 'x'.repeat(120) }],
  ])('renaming to %j from %j', (text, current, plan) => expect(plannedRename(text, current)).toEqual(plan));

  it('the name field commits once on Enter or on leaving it, and Escape cancels', () => {
    const onCommit = vi.fn();
    const onCancel = vi.fn();
    const pageKeys = vi.fn();
    document.addEventListener('keydown', pageKeys);
    const { unmount } = render(<RenameField initial="Kit" placeholder="SFX › Kicks" onCommit={onCommit} onCancel={onCancel} />);
    const field = screen.getByRole('textbox', { name: 'Favorite folder name' });
    expect(document.activeElement).toBe(field);
    expect([(field as HTMLInputElement).selectionStart, (field as HTMLInputElement).selectionEnd]).toEqual([0, 3]);
    fireEvent.change(field, { target: { value: 'Apex' } });
    fireEvent.keyDown(field, { key: ' ' });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.blur(field);
    expect(onCommit.mock.calls).toEqual([['Apex']]);
    expect(pageKeys).not.toHaveBeenCalled();
    unmount();

    render(<RenameField initial="" placeholder="SFX" onCommit={onCommit} onCancel={onCancel} />);
    const second = screen.getByRole('textbox', { name: 'Favorite folder name' });
    expect(second).toHaveAttribute('placeholder', 'SFX');
    fireEvent.keyDown(second, { key: 'Escape' });
    fireEvent.blur(second);
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onCommit).toHaveBeenCalledTimes(1);
    document.removeEventListener('keydown', pageKeys);
  });
});
