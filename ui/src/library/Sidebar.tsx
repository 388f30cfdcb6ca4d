// The sidebar: every library as a folder tree and a "Favorites" section of favourited folders. A click
// scopes searching and browsing to a library or folder, a modifier-click builds a scope of several,
// and a context menu excludes a folder from all searching or includes it again.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { CaretDown, CaretRight, Folder, Star, X } from '@phosphor-icons/react';
import type { SidebarSlotProps } from '../app/slots';
import { favoriteFolderKey } from '../favourites/model';
import { folderLabel, libraryLabel, shownRootPath, type FavoriteFolder } from '../favourites/names';
import { RENAME_MAX_CHARS } from '../favourites/useFavorites';
import { useSearchScope } from '../search/context';
import { useSidecar } from '../sidecar/client';
import {
  ALL_FAVORITES_SCOPE,
  exclusionsAtCap,
  favoritesScopeFromEntries,
  findBlockingExclusion,
  isAllFavorites,
  MAX_EXCLUSIONS,
  scopeEntries,
  scopeFromEntries,
  scopeKey,
  type ScopeEntry,
  type SearchScope,
} from '../scope/model';
import { useLibraryOperations } from './operations';
import { OfflineWarnings } from './indexHealth';
import { useLibraryPart } from './context';

export interface TreeNode {
  name: string;
  relativePath: string;
  displayPath: string;
  children: TreeNode[];
}

export interface ScopeRefusal {
  kind: 'disabled' | 'excluded';
  blocker: ScopeEntry;
  message: string;
}

/** The folder tree of one library; nodes keep the order in which they were first met. */
export function buildFolderTree(folders: readonly string[], separator: '/' | '\\'): TreeNode[] {
  const top: TreeNode[] = [];
  for (const raw of folders) {
    const path = raw.endsWith('/') ? raw.slice(0, -1) : raw;
    if (!path) continue;
    let level = top;
    let rel = '';
    for (const seg of path.split('/')) {
      rel += seg + '/';
      let node = level.find((n) => n.name === seg);
      if (!node) {
        const displayPath = separator === '/' ? rel : rel.slice(0, -1).replace(/\//g, separator);
        node = { name: seg, relativePath: rel, displayPath, children: [] };
        level.push(node);
      }
      level = node.children;
    }
  }
  return top;
}

/** The folders below `folder` in a library's tree (all of its top folders for the whole library). */
export function subFolders(tree: readonly TreeNode[], folder: string): TreeNode[] {
  if (!folder) return [...tree];
  let level: readonly TreeNode[] = tree;
  let node: TreeNode | undefined;
  for (const seg of folder.replace(/\/$/, '').split('/')) {
    node = level.find((n) => n.name === seg);
    if (!node) return [];
    level = node.children;
  }
  return node ? [...node.children] : [];
}

/** A favourite folder's label without its display name: the library, then the folder. */
export function physicalFavoriteLabel(f: FavoriteFolder, roots: readonly string[], sep: '/' | '\\', sourcePaths?: Map<string, string>): string {
  return folderLabel(f, roots, sep, sourcePaths);
}

/** The sidebar's favourite rows: labelled by display name, else physically, in locale order. */
export function favoriteRows(
  folders: Iterable<FavoriteFolder>,
  roots: readonly string[],
  sep: '/' | '\\',
  sourcePaths?: Map<string, string>,
): Array<{ folder: FavoriteFolder; label: string; physical: string }> {
  return [...folders]
    .map((folder) => {
      const physical = physicalFavoriteLabel(folder, roots, sep, sourcePaths);
      return { folder, label: folder.display_name || physical, physical };
    })
    .sort((a, b) => a.label.localeCompare(b.label));
}

export function blockerLabel(entry: ScopeEntry, roots: readonly string[] = [], sourcePaths?: Map<string, string>): string {
  if (!entry.folder_path) return libraryLabel(entry.library_root, roots, sourcePaths);
  return entry.folder_path.replace(/[/\\]+$/, '').split(/[/\\]/).pop() ?? entry.folder_path;
}

export function scopeRefusal(
  entry: ScopeEntry,
  exclusions: readonly ScopeEntry[],
  disabledRoots: readonly string[],
  roots: readonly string[] = [],
  sourcePaths?: Map<string, string>,
): ScopeRefusal | null {
  if (disabledRoots.includes(entry.library_root)) {
    return {
      kind: 'disabled',
      blocker: { library_root: entry.library_root },
      message: "Can't scope to a disabled library. Enable " + libraryLabel(entry.library_root, roots, sourcePaths) + ' first.',
    };
  }
  const x = findBlockingExclusion(exclusions, entry);
  if (x) return { kind: 'excluded', blocker: x, message: "Can't scope to an excluded folder. Include " + blockerLabel(x, roots, sourcePaths) + ' again first.' };
  return null;
}

/** The next scope after selecting `entry` (with a modifier: `multi`). */
export function nextScope(current: SearchScope | null, entry: ScopeEntry, multi: boolean, favourites: boolean): SearchScope | null {
  const build = favourites ? favoritesScopeFromEntries : scopeFromEntries;
  const plain = current && !isAllFavorites(current) && (current.favorites_only === true) === favourites ? current : null;
  const key = scopeKey(entry);
  if (!multi || !plain) {
    if (plain) {
      const entries = scopeEntries(plain);
      if (entries.length === 1 && scopeKey(entries[0]) === key) return null;
    }
    return build([entry]);
  }
  const entries = scopeEntries(plain);
  const next = entries.some((e) => scopeKey(e) === key) ? entries.filter((e) => scopeKey(e) !== key) : [...entries, entry];
  return next.length ? build(next) : null;
}

function useModifierHeld() {
  const held = useRef(false);
  useEffect(() => {
    const down = (e: KeyboardEvent) => (held.current = e.shiftKey || e.ctrlKey || e.metaKey);
    const blur = () => (held.current = false);
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', down);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', down);
      window.removeEventListener('blur', blur);
    };
  }, []);
  return held;
}

interface Menu {
  kind: 'folder' | 'favorite';
  x: number;
  y: number;
  entry: ScopeEntry;
}

/** The favourite folder's name field: commits on Enter or when it loses the focus, Escape cancels. */
export function RenameField({ initial, placeholder, onCommit, onCancel }: { initial: string; placeholder: string; onCommit(text: string): void; onCancel(): void }) {
  const ref = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(initial);
  const settled = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (settled.current) return;
    settled.current = true;
    if (commit) onCommit(text);
    else onCancel();
  };
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <input
      ref={ref}
      type="text"
      className="velmo-fav-rename min-w-0 flex-1 rounded border border-velmo-blue bg-velmo-bg px-1 text-xs text-velmo-text"
      aria-label="Favorite folder name"
      maxLength={RENAME_MAX_CHARS}
      value={text}
      placeholder={placeholder}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        // The field keeps every key to itself; the page's shortcuts do not act while naming.
        e.stopPropagation();
        if (e.key === 'Enter') {
          e.preventDefault();
          finish(true);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
      onMouseDown={stop}
      onMouseUp={stop}
      onClick={stop}
      onDoubleClick={stop}
    />
  );
}

/**
 * The sidebar reads the library, the scope, the exclusions and the favourites, never the results: it
 * is drawn again when one of those changes, not for a search answer.
 */
export const Sidebar = memo(function Sidebar(props: SidebarSlotProps) {
  const lib = useLibraryPart();
  const sidecar = useSidecar();
  const state = useSearchScope();
  const [trees, setTrees] = useState<Map<string, TreeNode[]>>(new Map());
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(['__fav_section__']));
  const [collapsed, setCollapsed] = useState(false);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [refusal, setRefusal] = useState<{ key: string; refusal: ScopeRefusal } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  // Keyboard reach: the rows are one tab stop (the row last focused), arrows move inside the tree.
  const [activeRow, setActiveRow] = useState<string | null>(null);
  const treeRef = useRef<HTMLDivElement>(null);
  const menuOpener = useRef<HTMLElement | null>(null);
  const modifier = useModifierHeld();
  const swallowClick = useRef(false);
  const sep = lib.pathDisplay?.sep ?? '/';
  const sourcePaths = lib.pathDisplay?.sourcePaths;
  const disabledRoots = lib.status?.disabled_roots ?? [];
  const offline = new Set(lib.status?.offline_roots ?? []);
  const exclusions = state?.excludedScopes ?? [];
  const scope = state?.selectedScope ?? null;
  const fileCount = lib.status?.file_count ?? 0;
  const rootsKey = lib.paths.join('\n');
  const roots = lib.paths;

  useEffect(() => {
    if (!lib.sidecarReady) return;
    let live = true;
    sidecar.libraryFolders().then(
      (r) => {
        if (!live || !r.success) return;
        const data = r.data as { libraries?: Array<{ path: string; folders: string[] }> } | undefined;
        const next = new Map<string, TreeNode[]>();
        for (const l of data?.libraries ?? []) next.set(l.path, buildFolderTree(l.folders ?? [], sep));
        setTrees(next);
        setExpanded((e) => new Set([...e, ...[...next.keys()].map((root) => scopeKey({ library_root: root }))]));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [sidecar, lib.sidecarReady, fileCount, rootsKey, sep]);

  // The "excludeScope" shortcut without a plain scope includes the folder behind the notice again.
  const refusalRef = useRef(refusal);
  refusalRef.current = refusal;
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => {
    const include = () => {
      const shown = refusalRef.current;
      if (!shown || shown.refusal.kind !== 'excluded' || !stateRef.current) return false;
      stateRef.current.includeFolder(shown.refusal.blocker);
      setRefusal(null);
      return true;
    };
    return props.commands.attach({ includeBlockedFolder: include });
  }, [props.commands]);

  // A refusal notice goes once its entry is no longer refused.
  useEffect(() => {
    if (!refusal) return;
    const [root, folder] = JSON.parse(refusal.key) as [string, string];
    const entry: ScopeEntry = folder ? { library_root: root, folder_path: folder } : { library_root: root };
    if (!scopeRefusal(entry, exclusions, disabledRoots, roots, sourcePaths)) setRefusal(null);
  }, [refusal, exclusions, disabledRoots, roots, sourcePaths]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        close();
      }
    };
    const down = (e: MouseEvent) => {
      if (!(e.target as Element).closest?.('.velmo-sidebar-menu')) close();
    };
    window.addEventListener('keydown', key, true);
    // The event that opened the menu is still on its way to the document: listen from the next task.
    const t = setTimeout(() => {
      document.addEventListener('mousedown', down);
      document.addEventListener('contextmenu', down);
    }, 0);
    // Opened from the keyboard: the menu takes focus, and gives it back to its row when it closes.
    const opener = menuOpener.current;
    if (opener) document.querySelector<HTMLElement>('.velmo-sidebar-menu [role="menuitem"]:not([disabled])')?.focus();
    return () => {
      clearTimeout(t);
      window.removeEventListener('keydown', key, true);
      document.removeEventListener('mousedown', down);
      document.removeEventListener('contextmenu', down);
      if (!opener) return;
      menuOpener.current = null;
      const now = document.activeElement;
      if (opener.isConnected && (!now || now === document.body || now.closest('.velmo-sidebar-menu'))) opener.focus();
    };
  }, [menu]);

  const select = useCallback(
    (entry: ScopeEntry, multi: boolean, favourites: boolean) => {
      if (!state) return;
      const refused = scopeRefusal(entry, exclusions, disabledRoots, roots, sourcePaths);
      if (refused) {
        setRefusal({ key: scopeKey(entry), refusal: refused });
        return;
      }
      setRefusal(null);
      state.setSelectedScope(nextScope(scope, entry, multi, favourites));
    },
    [state, exclusions, disabledRoots, roots, sourcePaths, scope],
  );

  const selectedKeys = new Set(scope && !isAllFavorites(scope) ? scopeEntries(scope).map(scopeKey) : []);
  const favScope = scope?.favorites_only === true;
  // A selected entry is highlighted under the favourites in the favourites scope, in the library tree
  // otherwise.
  const selected = (key: string, favourites: boolean) => selectedKeys.has(key) && favScope === favourites;

  const rowHandlers = (entry: ScopeEntry, favourites: boolean, menuKind: Menu['kind'] | null = favourites ? null : 'folder') => ({
    onMouseDown: (e: React.MouseEvent) => {
      if (e.shiftKey || e.ctrlKey || e.metaKey || modifier.current) e.preventDefault();
    },
    onMouseUp: (e: React.MouseEvent) => {
      const mod = e.shiftKey || e.ctrlKey || e.metaKey;
      if (mod && !(e.target as Element).closest('button')) {
        swallowClick.current = true;
        select(entry, true, favourites);
      }
    },
    onClick: (e: React.MouseEvent) => {
      if ((e.target as Element).closest('button')) return;
      if (swallowClick.current) {
        swallowClick.current = false;
        return;
      }
      select(entry, modifier.current, favourites);
    },
    onContextMenu: (e: React.MouseEvent) => {
      if (!menuKind || disabledRoots.includes(entry.library_root)) return;
      if (menuKind === 'folder' && !state) return;
      if (menuKind === 'favorite' && !state.favorites) return;
      e.preventDefault();
      const maxX = window.innerWidth - (menuKind === 'folder' ? 190 : 150);
      setMenu({ kind: menuKind, x: Math.min(e.clientX, maxX), y: Math.min(e.clientY, window.innerHeight - 60), entry });
    },
  });

  // Each row's part in the tree: its place for the arrow keys and whether it is the tab stop.
  const treeItem = (rowKey: string, level: number, open: boolean | null, isSelected: boolean) => ({
    role: 'treeitem',
    'data-row-key': rowKey,
    'aria-level': level,
    'aria-selected': isSelected,
    'aria-expanded': open === null ? undefined : open,
    tabIndex: rowKey === activeRow ? 0 : -1,
    onFocus: () => setActiveRow(rowKey),
  });
  // The buttons inside a row (stars, re-enable) are reached with Tab from their row only.
  const innerTab = (rowKey: string) => (rowKey === activeRow ? 0 : -1);
  // The first row is the tab stop until another one was focused, or when that one went away.
  useLayoutEffect(() => {
    const items = treeRef.current?.querySelectorAll<HTMLElement>('[role="treeitem"]');
    if (!items?.length || [...items].some((i) => i.tabIndex === 0)) return;
    setActiveRow(items[0].dataset.rowKey ?? null);
  });
  const onTreeKey = (e: React.KeyboardEvent) => {
    const tree = treeRef.current;
    const row = (e.target as Element).closest<HTMLElement>('[role="treeitem"]');
    if (!tree || !row || !tree.contains(row) || e.altKey || e.metaKey) return;
    const items = [...tree.querySelectorAll<HTMLElement>('[role="treeitem"]')];
    const i = items.indexOf(row);
    const level = Number(row.getAttribute('aria-level') ?? 1);
    const open = row.getAttribute('aria-expanded');
    const caret = () =>
      row.querySelector<HTMLElement>(':scope > button[aria-label="Expand"], :scope > button[aria-label="Collapse"], :scope > button[aria-label="Toggle favorites"]')?.click();
    const go = (el: HTMLElement | undefined) => el?.focus();
    let handled = true;
    if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      // The row's menu, placed under the row as if right-clicked there.
      const r = row.getBoundingClientRect();
      menuOpener.current = row;
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 24, clientY: r.bottom }));
    } else if (e.target !== row || e.ctrlKey || e.shiftKey) {
      handled = e.target === row && e.key === 'Enter' && !e.shiftKey ? (row.click(), true) : false;
    } else if (e.key === 'ArrowDown') go(items[i + 1]);
    else if (e.key === 'ArrowUp') go(items[i - 1]);
    else if (e.key === 'Home') go(items[0]);
    else if (e.key === 'End') go(items[items.length - 1]);
    else if (e.key === 'ArrowRight') {
      if (open === 'false') caret();
      else if (open === 'true') go(items[i + 1]);
    } else if (e.key === 'ArrowLeft') {
      if (open === 'true') caret();
      else go(items.slice(0, i).reverse().find((el) => Number(el.getAttribute('aria-level')) < level));
    } else if (e.key === 'Enter') row.click();
    else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const toggle = (key: string) =>
    setExpanded((e) => {
      const next = new Set(e);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const favFolders = [...(state.favorites?.model.folders.values() ?? [])];
  const star = (root: string, folder: string, rowKey: string) => {
    const on = state.favorites?.model.folders.has(favoriteFolderKey(root, folder)) ?? false;
    return (
      <button
        type="button"
        tabIndex={innerTab(rowKey)}
        className={`ml-auto shrink-0 ${on ? 'text-velmo-orange' : 'invisible text-velmo-muted group-focus-within:visible group-hover:visible'}`}
        title={on ? 'Remove folder from Favorites' : 'Add folder to Favorites'}
        aria-label={on ? 'Unfavorite folder' : 'Favorite folder'}
        aria-pressed={on}
        onClick={() => void state.favorites?.toggleFolderFavorite(root, folder)}
      >
        <Star size={12} weight={on ? 'fill' : 'regular'} />
      </button>
    );
  };

  // The folder rows below a library, or below a favourite (`favourites`: selectable in the favourites
  // scope and expanded apart from the library tree).
  const renderFolders = (root: string, nodes: TreeNode[], depth: number, favourites: boolean): JSX.Element[] =>
    nodes.flatMap((node) => {
      const entry: ScopeEntry = { library_root: root, folder_path: node.relativePath };
      const key = scopeKey(entry);
      const openKey = favourites ? JSON.stringify(favoritesScopeFromEntries([entry])) : key;
      const refused = scopeRefusal(entry, exclusions, disabledRoots, roots, sourcePaths);
      const open = expanded.has(openKey);
      const blocked = refusal?.key === key;
      const rowKey = (favourites ? 'fav' : '') + key;
      const rows = [
        <div
          key={rowKey}
          {...treeItem(rowKey, depth + 1, node.children.length ? open : null, selected(key, favourites))}
          className={`velmo-tree-row group flex outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-velmo-blue cursor-pointer items-center gap-1 py-0.5 pr-2 text-xs ${blocked ? 'text-velmo-orange' : selected(key, favourites) ? 'bg-velmo-surface text-velmo-text' : 'text-velmo-muted'}`}
          style={{ paddingLeft: depth * 12 + 8 }}
          data-tree-kind="folder"
          data-tree-root={root}
          data-tree-folder={node.relativePath}
          data-excluded={String(refused?.kind === 'excluded')}
          data-disabled="false"
          data-blocked={String(blocked)}
          data-fav-root={favourites ? root : undefined}
          title={refused ? node.displayPath + ' - ' + refused.message : node.displayPath}
          {...rowHandlers(entry, favourites)}
        >
          {node.children.length ? (
            <button type="button" tabIndex={-1} aria-label={open ? 'Collapse' : 'Expand'} onClick={() => toggle(openKey)}>
              {open ? <CaretDown size={10} /> : <CaretRight size={10} />}
            </button>
          ) : (
            <span className="w-[10px]" />
          )}
          <Folder size={12} />
          <span className={`truncate ${refused ? 'line-through opacity-60' : ''}`}>{node.name}</span>
          {star(root, node.relativePath, rowKey)}
        </div>,
      ];
      if (open) rows.push(...renderFolders(root, node.children, depth + 1, favourites));
      return rows;
    });

  if (lib.paths.length === 0 && (lib.status?.offline_roots ?? []).length === 0) return null;
  const menuBlocker = menu ? findBlockingExclusion(exclusions, menu.entry) : null;
  const count = scope && !isAllFavorites(scope) ? scopeEntries(scope).length : 0;
  const ops = useLibraryOperations(props);

  return (
    <nav className="velmo-sidebar-tree py-2 text-xs" aria-label="Libraries">
      <button type="button" className="flex w-full items-center gap-1 px-2 py-1 font-semibold uppercase text-velmo-muted" onClick={() => setCollapsed((c) => !c)}>
        {collapsed ? <CaretRight size={10} /> : <CaretDown size={10} />} Libraries
      </button>
      <OfflineWarnings relocation={props} />
      {!collapsed && (
        <>
          {scope && (
            <button type="button" className="px-2 py-1 text-velmo-blue hover:underline" onClick={() => state?.setSelectedScope(null)}>
              ← Show all files{count > 1 ? ` (${count} folders selected)` : ''}
            </button>
          )}
          <div
            ref={treeRef}
            role="tree"
            aria-label="Library folders"
            onKeyDown={onTreeKey}
          >
          <div
            {...treeItem('__fav_section__', 1, favFolders.length > 0 ? expanded.has('__fav_section__') : null, isAllFavorites(scope))}
            className={`group flex cursor-pointer items-center gap-1 px-2 py-0.5 outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-velmo-blue ${isAllFavorites(scope) ? 'bg-velmo-surface text-velmo-text' : 'text-velmo-muted'}`}
            onClick={() => state?.setSelectedScope(isAllFavorites(scope) ? null : ALL_FAVORITES_SCOPE)}
          >
            {favFolders.length > 0 ? (
              <button type="button" tabIndex={-1} aria-label="Toggle favorites" onClick={(e) => (e.stopPropagation(), toggle('__fav_section__'))}>
                {expanded.has('__fav_section__') ? <CaretDown size={10} /> : <CaretRight size={10} />}
              </button>
            ) : (
              <span className="w-[10px]" />
            )}
            <Star size={12} weight={isAllFavorites(scope) || favFolders.length > 0 ? 'fill' : 'regular'} />
            Favorites
          </div>
          {expanded.has('__fav_section__') &&
            favoriteRows(favFolders, roots, sep, sourcePaths).flatMap(({ folder: f, label, physical }) => {
              const entry: ScopeEntry = f.folder_path ? { library_root: f.library_root, folder_path: f.folder_path } : { library_root: f.library_root };
              const disabled = disabledRoots.includes(f.library_root);
              const key = scopeKey(entry);
              const openKey = JSON.stringify(favoritesScopeFromEntries([entry]));
              const blocking = findBlockingExclusion(exclusions, entry);
              const refused = scopeRefusal(entry, exclusions, disabledRoots, roots, sourcePaths);
              const blocked = refusal?.key === key;
              const below = disabled ? [] : subFolders(trees.get(f.library_root) ?? [], f.folder_path);
              const open = expanded.has(openKey);
              const editing = renaming === key;
              const rows = [
                <div
                  key={'fav' + key}
                  {...treeItem('fav' + key, 2, below.length ? open : null, selected(key, true))}
                  className={`velmo-fav-row group flex outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-velmo-blue cursor-pointer items-center gap-1 py-0.5 pr-2 ${disabled ? 'opacity-50' : ''} ${blocked ? 'text-velmo-orange' : selected(key, true) ? 'bg-velmo-surface text-velmo-text' : 'text-velmo-muted'}`}
                  style={{ paddingLeft: 20 }}
                  data-tree-kind={f.folder_path ? 'folder' : 'library'}
                  data-tree-root={f.library_root}
                  data-tree-folder={f.folder_path}
                  data-excluded={String(blocking !== null)}
                  data-disabled={String(disabled)}
                  data-blocked={String(blocked)}
                  data-fav-root={f.library_root}
                  title={blocked && refused ? physical + ' - ' + refused.message : physical}
                  {...(disabled || editing ? {} : rowHandlers(entry, true, 'favorite'))}
                >
                  {below.length ? (
                    <button type="button" tabIndex={-1} aria-label={open ? 'Collapse' : 'Expand'} onClick={() => toggle(openKey)}>
                      {open ? <CaretDown size={10} /> : <CaretRight size={10} />}
                    </button>
                  ) : (
                    <span className="w-[10px]" />
                  )}
                  <Folder size={12} />
                  {editing ? (
                    <RenameField
                      initial={f.display_name ?? ''}
                      placeholder={physical}
                      onCommit={(text) => {
                        setRenaming(null);
                        void state.favorites?.renameFolderFavorite(f.library_root, f.folder_path, text);
                      }}
                      onCancel={() => setRenaming(null)}
                    />
                  ) : (
                    <span className={`truncate ${blocking ? 'line-through' : ''}`}>{label}</span>
                  )}
                  {disabled ? <span className="ml-auto rounded bg-velmo-bg px-1 text-[10px]">disabled</span> : star(f.library_root, f.folder_path, 'fav' + key)}
                </div>,
              ];
              if (open && below.length) rows.push(...renderFolders(f.library_root, below, 2, true));
              return rows;
            })}
          {lib.paths.map((root) => {
            const entry: ScopeEntry = { library_root: root };
            const key = scopeKey(entry);
            const disabled = disabledRoots.includes(root);
            const isOffline = offline.has(root);
            const nodes = trees.get(root) ?? [];
            const open = expanded.has(key);
            const name = libraryLabel(root, roots, sourcePaths);
            const excludedWhole = exclusions.some((x) => scopeKey(x) === key);
            const blocked = refusal?.key === key;
            const shown = shownRootPath(root, sourcePaths);
            return (
              <div key={root} role="none">
                <div
                  {...treeItem(key, 1, nodes.length && !disabled ? open : null, selected(key, false))}
                  className={`velmo-tree-row group flex outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-velmo-blue cursor-pointer items-center gap-1 py-0.5 pr-2 ${blocked ? 'text-velmo-orange' : selected(key, false) ? 'bg-velmo-surface text-velmo-text' : 'text-velmo-muted'}`}
                  style={{ paddingLeft: 8 }}
                  data-tree-kind="library"
                  data-tree-root={root}
                  data-tree-folder=""
                  data-excluded={String(excludedWhole)}
                  data-disabled={String(disabled)}
                  data-blocked={String(blocked)}
                  title={disabled ? shown + ' (disabled - its index is kept; the x re-enables it)' : blocked ? shown + ' - ' + refusal!.refusal.message : shown}
                  {...rowHandlers(entry, false)}
                >
                  {nodes.length && !disabled ? (
                    <button type="button" tabIndex={-1} aria-label={open ? 'Collapse' : 'Expand'} onClick={() => toggle(key)}>
                      {open ? <CaretDown size={10} /> : <CaretRight size={10} />}
                    </button>
                  ) : (
                    <span className="w-[10px]" />
                  )}
                  <span className={`truncate font-medium ${disabled || isOffline ? 'opacity-50' : ''} ${excludedWhole ? 'line-through' : ''}`}>{name}</span>
                  {disabled && <span className="rounded bg-velmo-bg px-1 text-[10px]">disabled</span>}
                  {!disabled && isOffline && <span className="rounded bg-velmo-bg px-1 text-[10px] text-velmo-orange">offline</span>}
                  {disabled ? (
                    <button
                      type="button"
                      tabIndex={innerTab(key)}
                      className="ml-auto disabled:opacity-40"
                      aria-label={'Re-enable ' + name}
                      title={
                        lib.status?.is_ingesting
                          ? 'Indexing is in progress - wait for it to finish, or stop it, before changing a library'
                          : 'Re-enable this library (its index was kept, so nothing is re-scanned)'
                      }
                      disabled={lib.status?.is_ingesting === true}
                      onClick={async () => {
                        const message = await ops.setLibraryEnabled(root, true);
                        if (message) setRefusal({ key, refusal: { kind: 'disabled', blocker: entry, message } });
                      }}
                    >
                      <X size={10} />
                    </button>
                  ) : (
                    star(root, '', key)
                  )}
                </div>
                {open && !disabled && renderFolders(root, nodes, 1, false)}
              </div>
            );
          })}
          </div>
          {refusal && <p className="velmo-scope-refusal mx-2 mt-2 text-velmo-orange">{refusal.refusal.message}</p>}
        </>
      )}
      {menu?.kind === 'favorite' && (
        <div className="velmo-sidebar-menu fixed z-50 rounded border border-velmo-border bg-velmo-surface py-1 text-xs shadow-lg" style={{ left: menu.x, top: menu.y }} role="menu">
          <button
            type="button"
            role="menuitem"
            className="block w-full px-3 py-1 text-left hover:bg-velmo-bg"
            onClick={() => {
              setRenaming(scopeKey(menu.entry));
              setMenu(null);
            }}
          >
            Rename
          </button>
        </div>
      )}
      {menu?.kind === 'folder' && (
        <div className="velmo-sidebar-menu fixed z-50 rounded border border-velmo-border bg-velmo-surface py-1 text-xs shadow-lg" style={{ left: menu.x, top: menu.y }} role="menu">
          {menuBlocker ? (
            <button
              type="button"
              role="menuitem"
              className="block w-full px-3 py-1 text-left hover:bg-velmo-bg"
              onClick={() => {
                state?.includeFolder(menuBlocker);
                setMenu(null);
              }}
            >
              {scopeKey(menuBlocker) === scopeKey(menu.entry) ? 'Include again' : 'Include ' + blockerLabel(menuBlocker, roots, sourcePaths) + ' again'}
            </button>
          ) : exclusionsAtCap(exclusions) ? (
            <button
              type="button"
              role="menuitem"
              disabled
              className="block w-full px-3 py-1 text-left opacity-50"
              title={`Remove one of the ${MAX_EXCLUSIONS} current exclusions first, or disable the whole library.`}
            >
              Exclusion limit reached ({MAX_EXCLUSIONS})
            </button>
          ) : (
            <button
              type="button"
              role="menuitem"
              className="block w-full px-3 py-1 text-left hover:bg-velmo-bg"
              onClick={() => {
                state?.excludeFolders([menu.entry]);
                setMenu(null);
              }}
            >
              Exclude from search
            </button>
          )}
        </div>
      )}
    </nav>
  );
});
