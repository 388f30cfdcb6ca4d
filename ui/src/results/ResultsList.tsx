// The results list: one row per sound with its name, library path, figures, match badge and the
// play, star and copy buttons; pointer gestures on a row become the callbacks the root handles.
import { flushSync } from 'react-dom';
import { memo, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { Check, Copy, Pause, Play, Star, WarningCircle } from '@phosphor-icons/react';
import type { Density } from '../density/density';
import { isFavorite, type FavoritesModel } from '../favourites/model';
import { baseName, makePathDisplay, type PathDisplay } from '../favourites/names';
import type { SidecarResult } from '../search/useSearchState';
import { useDragIcon } from '../util/dragIcon';
import { useRegionCache } from '../transfer/regionCache';
import { dragResultsOut, useTransferGestures, type Progress } from '../transfer/gestures';
import type { UnavailableReason } from './registry';
import { selectionTransferSet } from './selection';
import { channelsText, durationLabel, libraryLine, matchBadge, rateText, rootNames, UNAVAILABLE_TEXTS } from './rowText';

export interface ResultsListConfig {
  holdMs: number;
  moveTolerancePx: number;
  copiedMs: number;
}

export const resultsListConfig: ResultsListConfig = { holdMs: 160, moveTolerancePx: 6, copiedMs: 1500 };

// Only the rows near the visible part of the scroll container are in the document; spacers stand in
// for the others, so long lists stay quick to show and to scroll.
const OVERSCAN_ROWS = 20;

// One element per icon size, shared by every row: React skips an element it drew before, so a new
// answer redraws the rows' texts but not their play icons.
const iconElements = new Map<string, JSX.Element>();
const iconElement = (kind: 'play' | 'pause', size: number): JSX.Element => {
  const key = `${kind}:${size}`;
  let el = iconElements.get(key);
  if (!el) {
    el = kind === 'play' ? <Play weight="fill" size={size} /> : <Pause weight="fill" size={size} />;
    iconElements.set(key, el);
  }
  return el;
};
const playIcon = (size: number) => iconElement('play', size);
const pauseIcon = (size: number) => iconElement('pause', size);
const UNMEASURED_WINDOW = 200;
const WINDOW_STEP = 8;

interface DensityPreset {
  rowGap: number;
  padX: number;
  padY: number;
  gap: number;
  play: number;
  name: number;
  line: number;
  metaGap: number;
  statGap: number;
  icon: number;
}

export const densityPresets: Record<Density, DensityPreset> = {
  spacious: { rowGap: 6, padX: 12, padY: 14, gap: 16, play: 34, name: 16, line: 24, metaGap: 14, statGap: 14, icon: 13 },
  comfortable: { rowGap: 4, padX: 12, padY: 10, gap: 12, play: 30, name: 14, line: 20, metaGap: 12, statGap: 12, icon: 12 },
  compact: { rowGap: 2, padX: 12, padY: 6, gap: 12, play: 26, name: 14, line: 20, metaGap: 10, statGap: 10, icon: 10 },
  dense: { rowGap: 2, padX: 8, padY: 4, gap: 8, play: 22, name: 12, line: 16, metaGap: 8, statGap: 8, icon: 9 },
  ultra: { rowGap: 2, padX: 8, padY: 2, gap: 6, play: 18, name: 12, line: 16, metaGap: 6, statGap: 6, icon: 7 },
};

export interface ResultsListProps {
  results: SidecarResult[];
  /** Counts result sets; with `newResultsAtTop`, a new count means the list is about to return to the top. */
  resultsGeneration?: number;
  /** The page returns the list to the top for each new result set. */
  newResultsAtTop?: boolean;
  activeFileId: number | null;
  previewFileId?: number | null;
  isPlaying?: boolean;
  onSelect(file: SidecarResult): void;
  onPreview(file: SidecarResult, index: number): void;
  onActivate(file: SidecarResult, index: number): void;
  onTempPreview(file: SidecarResult): void;
  onEndTempPreview(): void;
  onPlayPause?(): void;
  isBrowsing?: boolean;
  focusedIndex?: number | null;
  scrollContainerRef?: RefObject<HTMLElement>;
  libraryPaths?: string[];
  pathDisplay?: PathDisplay;
  auditionedIds: ReadonlySet<number>;
  unavailableSources: ReadonlyMap<number, UnavailableReason>;
  favorites: FavoritesModel;
  onToggleFavorite(file: SidecarResult): void;
  /** Copies the row's sound; without it the rows offer no copy button. Resolves once the copy is done. */
  onCopyFile?(file: SidecarResult): Promise<void>;
  density?: Density;
  selectedIds: ReadonlySet<number>;
  onToggleSelect(file: SidecarResult, index: number): void;
  onExtendSelect(file: SidecarResult, index: number): void;
  onCollapseSelect(file: SidecarResult, index: number): void;
  /** Progress of a multi-file drag render. */
  onTransferProgress?(progress: Progress | null): void;
  multiTransferPitchRate?: boolean;
}

interface RowHandlers {
  down(e: React.PointerEvent, file: SidecarResult, index: number): void;
  move(e: React.PointerEvent): void;
  up(e: React.PointerEvent, file: SidecarResult, index: number): void;
  cancel(): void;
  dbl(e: React.MouseEvent, file: SidecarResult, index: number): void;
  play(file: SidecarResult): void;
  star(file: SidecarResult): void;
  copy(file: SidecarResult): Promise<void>;
  dragStart(e: React.DragEvent, file: SidecarResult, index: number): void;
  hoverAllowed(): boolean;
}

interface RowProps {
  row: SidecarResult;
  index: number;
  first: boolean;
  gapAbove: number;
  active: boolean;
  preview: boolean;
  playing: boolean;
  focused: boolean;
  selected: boolean;
  heard: boolean;
  unavailable: UnavailableReason | null;
  favorite: boolean;
  canCopy: boolean;
  browsing: boolean;
  line: string;
  preset: DensityPreset;
  handlers: RowHandlers;
  registerEl(index: number, el: HTMLDivElement | null): void;
}

const inButton = (t: EventTarget | null) => t instanceof Element && t.closest('button') !== null;

const ResultRow = memo(function ResultRow(p: RowProps) {
  const { row, index, preset, handlers } = p;
  const [hover, setHover] = useState(false);
  // The outcome of the row's last copy: the check once the sound is on the clipboard, the failure's
  // text when nothing was copied.
  const [copied, setCopied] = useState<'done' | { failed: string } | null>(null);
  const [copying, setCopying] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
  }, []);
  // A row element is kept for its place in the list, so a new answer updates the rows in place
  // instead of building them anew: what a copy showed belongs to the file it was made for.
  const shownId = useRef(row.id);
  if (shownId.current !== row.id) {
    shownId.current = row.id;
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = null;
    if (copied !== null) setCopied(null);
    if (copying) setCopying(false);
  }
  const hovered = hover && handlers.hoverAllowed();
  let background = hovered ? 'var(--color-velmo-surface)' : 'transparent';
  if (p.preview) background = 'rgb(212 113 58 / 0.15)';
  else if (p.active) background = 'rgb(42 157 184 / 0.10)';
  else if (p.heard) background = hovered ? 'var(--color-velmo-surface)' : 'rgb(212 113 58 / 0.08)';
  else if (p.focused) background = 'rgb(224 224 230 / 0.07)';
  let border = '1px solid transparent';
  if (p.preview) border = '1px dashed rgb(212 113 58 / 0.5)';
  else if (p.active) border = '1px solid rgb(42 157 184 / 0.4)';
  else if (p.focused) border = '1px solid rgb(224 224 230 / 0.4)';
  // Each side is set on its own: with the shorthand beside a top border, a changed shorthand would
  // reset the top's dotted separator while the unchanged top was not written again.
  const style: CSSProperties = {
    background,
    borderTop: p.first ? border : '1px dotted #26262e',
    borderRight: border,
    borderBottom: border,
    borderLeft: border,
    padding: `${preset.padY}px ${preset.padX}px`,
    gap: preset.gap,
    marginTop: p.gapAbove,
  };
  const badge = matchBadge(row, p.browsing);
  const showPause = p.active && p.playing;
  const attrs: Record<string, string> = {};
  if (p.active) attrs['data-active'] = '';
  if (p.focused) attrs['data-focused'] = '';
  if (p.selected) attrs['data-selected'] = '';
  if (p.heard) attrs['data-auditioned'] = '';
  if (p.preview) attrs['data-preview'] = '';
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <div
      ref={(el) => p.registerEl(index, el)}
      className={`velmo-result-row ${p.selected || p.active ? 'relative ' : ''}flex cursor-grab items-center rounded active:cursor-grabbing`}
      style={style}
      draggable
      data-file-id={row.id}
      {...attrs}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
      onPointerDown={(e) => handlers.down(e, row, index)}
      onPointerMove={(e) => handlers.move(e)}
      onPointerUp={(e) => handlers.up(e, row, index)}
      onPointerCancel={() => handlers.cancel()}
      onDoubleClick={(e) => handlers.dbl(e, row, index)}
      onDragStart={(e) => handlers.dragStart(e, row, index)}
    >
      {p.selected && <span className="velmo-row-selectbar absolute bottom-0 left-0 top-0 w-[3px] bg-velmo-text" />}
      {p.active && !p.preview && <span className="absolute bottom-0 left-0 top-0 w-[2px]" style={{ background: '#2A9DB8' }} />}
      <button
        type="button"
        className={`velmo-row-play flex shrink-0 items-center justify-center rounded-full ${
          showPause ? 'bg-velmo-blue text-white' : hovered ? 'text-velmo-blue' : 'text-velmo-muted'
        }`}
        style={{ width: preset.play, height: preset.play }}
        aria-label={showPause ? 'Pause' : 'Play'}
        {...(showPause ? { 'data-playing': '' } : {})}
        onClick={(e) => {
          stop(e);
          handlers.play(row);
        }}
      >
        {showPause ? pauseIcon(Math.round(preset.icon / 0.75)) : playIcon(Math.round(preset.icon / 0.82))}
      </button>
      <div className="min-w-0 flex-1" style={{ opacity: p.unavailable ? 0.6 : 1 }}>
        <div className="velmo-row-name truncate" style={{ fontSize: preset.name, lineHeight: `${preset.line}px` }}>
          {baseName(row.relative_path ?? row.file_path)}
        </div>
        <div className="velmo-row-path truncate font-mono text-[12px] text-velmo-muted">{p.line}</div>
      </div>
      <div className="velmo-row-meta flex shrink-0 items-center max-[639px]:hidden" style={{ gap: preset.metaGap }}>
        <button
          type="button"
          className={`flex h-6 w-6 items-center justify-center ${p.favorite ? 'text-velmo-blue' : 'text-velmo-muted'}`}
          style={{ visibility: p.favorite || hovered ? 'visible' : 'hidden' }}
          title={p.favorite ? 'Remove from Favorites (F)' : 'Add to Favorites (F)'}
          aria-label={p.favorite ? 'Remove from Favorites' : 'Add to Favorites'}
          aria-pressed={p.favorite}
          onPointerDown={stop}
          onClick={(e) => {
            stop(e);
            handlers.star(row);
          }}
        >
          {(p.favorite || hovered) && <Star size={14} weight={p.favorite ? 'fill' : 'regular'} />}
        </button>
        {p.canCopy && (
          <button
            type="button"
            className="velmo-row-copy flex h-6 w-6 items-center justify-center text-velmo-muted"
            style={{ visibility: hovered || copied !== null || copying ? 'visible' : 'hidden' }}
            title={copied !== null && copied !== 'done' ? copied.failed : 'Copy to clipboard'}
            aria-label={copied !== null && copied !== 'done' ? copied.failed : 'Copy to clipboard'}
            disabled={copying}
            onClick={(e) => {
              stop(e);
              setCopying(true);
              setCopied(null);
              if (copiedTimer.current) clearTimeout(copiedTimer.current);
              const id = row.id;
              const mine = () => shownId.current === id;
              handlers
                .copy(row)
                .then(
                  () => mine() && setCopied('done'),
                  (err: unknown) => {
                    const text = err instanceof Error ? err.message : String(err);
                    if (mine()) setCopied({ failed: `${text} - nothing was copied` });
                  },
                )
                .finally(() => {
                  if (!mine()) return;
                  setCopying(false);
                  copiedTimer.current = setTimeout(() => setCopied(null), resultsListConfig.copiedMs);
                });
            }}
          >
            {copied === 'done' ? (
              <Check size={14} className="text-green-500" />
            ) : copied !== null ? (
              <WarningCircle size={14} className="text-velmo-orange" />
            ) : (
              (hovered || copying) && <Copy size={14} />
            )}
          </button>
        )}
        {p.unavailable && (
          <span className="velmo-badge rounded px-1 text-[10px] text-velmo-orange" title={UNAVAILABLE_TEXTS[p.unavailable].title}>
            {UNAVAILABLE_TEXTS[p.unavailable].label}
          </span>
        )}
        {badge && (
          <span
            className="velmo-badge inline-block w-5 rounded text-center text-[10px] text-velmo-muted"
            role="img"
            aria-label={badge.label}
            title={badge.title}
          >
            {badge.letter}
          </span>
        )}
        <span className="velmo-row-stat velmo-row-stat-rate font-mono text-[12px] text-velmo-muted" style={{ width: '8ch', textAlign: 'right' }}>
          {rateText(row.sample_rate)}
        </span>
        <span
          className="velmo-row-stat velmo-row-stat-ch font-mono text-[12px] text-velmo-muted"
          style={{ width: '6ch', marginLeft: preset.statGap - preset.metaGap }}
        >
          {channelsText(row.channels)}
        </span>
        <span className="velmo-row-stat velmo-row-stat-dur font-mono text-[12px] text-velmo-muted" style={{ width: '8ch' }}>
          {durationLabel(row.duration_seconds)}
        </span>
      </div>
    </div>
  );
});

const defaultDisplay = makePathDisplay();

export const ResultsList = memo(function ResultsList(props: ResultsListProps) {
  const latest = useRef(props);
  latest.current = props;
  const press = useRef<{ x: number; y: number; file: SidecarResult; moved: boolean } | null>(null);
  const lastMoved = useRef(false);
  const holdTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const holdActive = useRef(false);
  const clickedIndex = useRef<number | null>(null);
  const pointerBlocked = useRef(false);
  const [, setBlockedTick] = useState(0);
  const rowEls = useRef(new Map<number, HTMLDivElement>());
  const dragIcon = useRef('');
  const icon = useDragIcon();
  const regions = useRegionCache();
  const gestures = useTransferGestures();

  useEffect(() => {
    let live = true;
    void icon.resolve().then((p) => {
      if (live) dragIcon.current = p;
    });
    return () => {
      live = false;
    };
  }, [icon]);

  const cancelHold = () => {
    if (holdTimer.current !== null) clearTimeout(holdTimer.current);
    holdTimer.current = null;
  };
  const endHold = () => {
    if (holdActive.current) {
      holdActive.current = false;
      latest.current.onEndTempPreview();
    }
  };

  const handlers = useMemo<RowHandlers>(
    () => ({
      down(e, file) {
        if (pointerBlocked.current || e.button !== 0 || inButton(e.target)) return;
        press.current = { x: e.clientX, y: e.clientY, file, moved: false };
        lastMoved.current = false;
        clickedIndex.current = null;
        holdActive.current = false;
        cancelHold();
        if (!e.shiftKey && !e.ctrlKey && !e.metaKey) {
          holdTimer.current = setTimeout(() => {
            holdTimer.current = null;
            if (press.current && !press.current.moved) {
              holdActive.current = true;
              latest.current.onTempPreview(file);
            }
          }, resultsListConfig.holdMs);
        }
      },
      move(e) {
        const p = press.current;
        if (!p || p.moved) return;
        if (Math.hypot(e.clientX - p.x, e.clientY - p.y) > resultsListConfig.moveTolerancePx) {
          p.moved = true;
          lastMoved.current = true;
          cancelHold();
          endHold();
        }
      },
      up(e, file, index) {
        if (pointerBlocked.current) return;
        if (inButton(e.target) && !holdActive.current) {
          press.current = null;
          return;
        }
        const p = press.current;
        press.current = null;
        cancelHold();
        if (holdActive.current) {
          endHold();
          return;
        }
        let moved = p ? p.moved : lastMoved.current;
        if (p && Math.hypot(e.clientX - p.x, e.clientY - p.y) > resultsListConfig.moveTolerancePx) moved = true;
        if (moved) return;
        const l = latest.current;
        if (e.shiftKey) l.onExtendSelect(file, index);
        else if (e.ctrlKey || e.metaKey) l.onToggleSelect(file, index);
        else {
          clickedIndex.current = index;
          l.onPreview(file, index);
        }
      },
      cancel() {
        press.current = null;
        lastMoved.current = true;
        cancelHold();
        endHold();
      },
      dbl(e, file, index) {
        if (inButton(e.target) || e.shiftKey || e.ctrlKey || e.metaKey || lastMoved.current) return;
        latest.current.onActivate(file, index);
      },
      play(file) {
        const l = latest.current;
        if (file.id === l.activeFileId && l.onPlayPause) l.onPlayPause();
        else if (file.id !== l.activeFileId) l.onSelect(file);
      },
      star(file) {
        latest.current.onToggleFavorite(file);
      },
      copy(file) {
        const copy = latest.current.onCopyFile;
        return copy ? copy(file) : Promise.reject(new Error('Copying is not available'));
      },
      dragStart(e, file, index) {
        if (press.current) press.current.moved = true;
        lastMoved.current = true;
        cancelHold();
        endHold();
        e.preventDefault();
        const l = latest.current;
        let files: SidecarResult[] = [file];
        if (l.selectedIds.has(file.id)) {
          if (l.selectedIds.size > 1) {
            const set = selectionTransferSet(l.selectedIds, l.results);
            if (set === 'stale') {
              gestures.notice('The selection changed - drag cancelled');
              return;
            }
            if (set) files = set;
          }
        } else l.onCollapseSelect(file, index);
        void dragResultsOut(file, files, dragIcon.current, regions, gestures, l.onTransferProgress, l.multiTransferPitchRate === true);
      },
      hoverAllowed: () => !pointerBlocked.current,
    }),
    [],
  );

  useEffect(
    () => () => {
      cancelHold();
      endHold();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // The keyboard moved the focus: the pointer is ignored until the mouse moves again, and the
  // focused row is brought into view.
  const { focusedIndex = null, scrollContainerRef } = props;
  useEffect(() => {
    if (focusedIndex !== null && focusedIndex !== clickedIndex.current) {
      pointerBlocked.current = true;
      setBlockedTick((t) => t + 1);
      const unblock = () => {
        pointerBlocked.current = false;
        setBlockedTick((t) => t + 1);
        window.removeEventListener('mousemove', unblock);
      };
      window.addEventListener('mousemove', unblock);
      clickedIndex.current = null;
      const el = rowEls.current.get(focusedIndex);
      const box = scrollContainerRef?.current;
      if (el && box) {
        const r = el.getBoundingClientRect();
        const b = box.getBoundingClientRect();
        if (r.bottom > b.bottom || r.top < b.top) el.scrollIntoView({ block: 'nearest' });
      }
      return () => window.removeEventListener('mousemove', unblock);
    }
    clickedIndex.current = null;
    return undefined;
  }, [focusedIndex, scrollContainerRef]);

  const registerEl = useMemo(
    () => (index: number, el: HTMLDivElement | null) => {
      if (el) rowEls.current.set(index, el);
      else rowEls.current.delete(index);
    },
    [],
  );

  const { results, libraryPaths = [], pathDisplay = defaultDisplay, density = 'compact' } = props;
  const preset = densityPresets[density];
  const names = useMemo(() => rootNames(libraryPaths, pathDisplay), [libraryPaths, pathDisplay]);

  // The rendered window [start, end), the results it was computed for, and the row pitch (height
  // plus spacing) it is computed with.
  const listRef = useRef<HTMLDivElement>(null);
  const pitch = useRef(0);
  // The scroll container's view over the list as last measured: its top in px from the list's top,
  // and its height, and the list's own top in the scrolled content; null while it cannot be measured.
  const view = useRef<{ top: number; height: number; listTop: number } | null>(null);
  const count = results.length;
  const generation = props.resultsGeneration ?? 0;
  const [win, setWin] = useState(() => ({ start: 0, end: Math.min(count, UNMEASURED_WINDOW), results, generation }));
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const rangeFor = (n: number, overscan: number, step: number, atTop = false) => {
    const v = atTop && view.current ? { ...view.current, top: -view.current.listTop } : view.current;
    const p = pitch.current;
    if (!v || p <= 0) return { start: 0, end: Math.min(n, UNMEASURED_WINDOW) };
    const first = Math.floor(Math.floor(v.top / p) / step) * step;
    const last = Math.ceil(Math.ceil((v.top + v.height) / p) / step) * step;
    const start = Math.max(0, Math.min(n, first - overscan));
    return { start, end: Math.max(start, Math.min(n, last + overscan)) };
  };
  const measure = () => {
    const box = latest.current.scrollContainerRef?.current;
    const list = listRef.current;
    if (!box || !list || box.clientHeight <= 0) {
      view.current = null;
      return;
    }
    const top = list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    view.current = { top: box.scrollTop - top, height: box.clientHeight, listTop: top };
  };
  // Window edges move in steps of a few rows, so a scroll re-renders the list less often.
  const recompute = useMemo(
    () => () => {
      measure();
      const rows = latest.current.results;
      const gen = latest.current.resultsGeneration ?? 0;
      const next = rangeFor(rows.length, OVERSCAN_ROWS, WINDOW_STEP);
      setWin((w) =>
        w.start === next.start && w.end === next.end && w.results === rows && w.generation === gen ? w : { ...next, results: rows, generation: gen },
      );
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  // A new answer's first frame draws only the rows in view (as last measured); the rows around
  // them follow once that frame is on screen. Drawing, laying out and painting twice as many rows
  // as anyone can see was most of the time between an answer and its rows on screen.
  // A new result set that the page returns to the top is drawn at the top, not at the view it is
  // about to leave.
  const fresh = win.results !== results;
  const toTop = fresh && props.newResultsAtTop === true && win.generation !== generation;
  const range = fresh ? rangeFor(count, 1, 1, toTop) : { start: win.start, end: win.end };
  const start = Math.min(range.start, count);
  const end = Math.min(Math.max(range.end, start), count);
  const drawn = useRef({ start, end });
  // Rows are keyed by their index plus a base. While the window moves by scrolling, a row keeps its
  // element; when it jumps to rows it did not hold (a new result set drawn at the top after a
  // scroll down), the base moves so the new rows take over the elements of the rows drawn before,
  // in order: their texts change in place instead of every row being built anew and the old ones
  // taken out.
  const keyBase = useRef(0);
  const before = drawn.current;
  if (start < end && before.start < before.end && (end <= before.start || start >= before.end)) keyBase.current += before.start - start;
  drawn.current = { start, end };
  useLayoutEffect(() => {
    if (!fresh) return undefined;
    let after: ReturnType<typeof setTimeout> | null = null;
    const frame = requestAnimationFrame(() => {
      // The frame that shows the answer is being drawn: if the view moved since it was measured (a
      // new answer returns the list to the top), the rows now in view are drawn in this frame, not
      // a frame later.
      measure();
      const need = rangeFor(latest.current.results.length, 0, 1);
      if (need.start < drawn.current.start || need.end > drawn.current.end) flushSync(redraw);
      after = setTimeout(recompute, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (after !== null) clearTimeout(after);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fresh, results]);
  // The row pitch is measured once per density (a forced layout on every render cost each answer
  // most of its time); later changes of a row's height (fonts, zoom) come from a resize observer.
  const measured = useRef<string | null>(null);
  const hasRows = count > 0;
  useLayoutEffect(() => {
    if (!hasRows || measured.current === density) return;
    const el = rowEls.current.get(start);
    if (!el) return;
    measured.current = density;
    const h = el.offsetHeight + preset.rowGap;
    if (h > preset.rowGap && h !== pitch.current) {
      pitch.current = h;
      recompute();
    }
  }, [hasRows, density, preset.rowGap, start, recompute]);
  useEffect(() => {
    if (!hasRows || typeof ResizeObserver === 'undefined') return;
    const el = rowEls.current.get(start);
    if (!el) return;
    const gap = preset.rowGap;
    const ro = new ResizeObserver(() => {
      const h = el.offsetHeight + gap;
      if (h > gap && h !== pitch.current) {
        pitch.current = h;
        recompute();
      }
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [hasRows, results, start, preset.rowGap, recompute]);
  useLayoutEffect(() => {
    recompute();
  }, [density, recompute]);
  useEffect(() => {
    const box = scrollContainerRef?.current;
    if (!box) return;
    let frame: number | null = null;
    const onScroll = () => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        recompute();
      });
    };
    box.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      box.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
    };
  }, [scrollContainerRef, recompute]);
  // A focused row outside the window is scrolled to by its computed position.
  useEffect(() => {
    if (focusedIndex === null || pitch.current === 0) return;
    if (focusedIndex >= start && focusedIndex < end) return;
    const box = scrollContainerRef?.current;
    const list = listRef.current;
    if (!box || !list) return;
    const top = list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    const rowTop = top + focusedIndex * pitch.current;
    if (rowTop < box.scrollTop) box.scrollTop = rowTop;
    else box.scrollTop = rowTop + pitch.current - box.clientHeight;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusedIndex]);

  if (results.length === 0) return null;
  const multi = props.selectedIds.size >= 2;
  const rowPitch = pitch.current;
  return (
    <div ref={listRef} className="velmo-results-list flex flex-col" data-row-count={count}>
      {start > 0 && <div aria-hidden="true" style={{ height: Math.max(0, start * rowPitch - preset.rowGap) }} />}
      {results.slice(start, end).map((row, j) => {
        const i = start + j;
        return (
        <ResultRow
          key={i + keyBase.current}
          row={row}
          index={i}
          first={i === 0}
          gapAbove={i === 0 ? 0 : preset.rowGap}
          active={row.id === props.activeFileId}
          preview={row.id === (props.previewFileId ?? null)}
          playing={row.id === props.activeFileId && !!props.isPlaying}
          focused={i === focusedIndex}
          selected={multi && props.selectedIds.has(row.id)}
          heard={props.auditionedIds.has(row.id)}
          unavailable={props.unavailableSources.get(row.id) ?? null}
          favorite={isFavorite(row, props.favorites)}
          canCopy={props.onCopyFile !== undefined}
          browsing={!!props.isBrowsing}
          line={libraryLine(row, names, pathDisplay)}
          preset={preset}
          handlers={handlers}
          registerEl={registerEl}
        />
        );
      })}
      {end < count && <div aria-hidden="true" style={{ height: (count - end) * rowPitch }} />}
    </div>
  );
});
