// The search bar: query box (also the drop target for search by example), keyword/sonic blend, NOT
// feedback, filters, the search-within lock, randomized order, the result count and the chip row.
import { memo, Fragment, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { ArrowsClockwise, CaretDown, Lock, LockOpen, Shuffle, X } from '@phosphor-icons/react';
import { FilterPopover } from './FilterPopover';
import { notFeedback } from './notTerms';
import { filterChips, type PropertyFilters } from './serialize';
import { baseName } from '../favourites/names';
import { useSidecar, type SidecarClient } from '../sidecar/client';
import { useTransferGestures } from '../transfer/gestures';

export interface SearchBarConfig {
  typingPauseMs: number;
  compactWidthPx: number;
}

export const searchBarConfig: SearchBarConfig = { typingPauseMs: 300, compactWidthPx: 880 };

const AUDIO_EXT = /\.(wav|flac|aif|aiff|mp3|ogg|m4a|opus|wma)$/i;

export function isAudioFile(file: { type?: string; name?: string }): boolean {
  return (file.type ?? '').startsWith('audio/') || AUDIO_EXT.test(file.name ?? '');
}

export interface ExclusionChip {
  key: string;
  label: string;
  onLift(): void;
}

export interface SearchBarProps {
  dropZoneRef?: RefObject<HTMLElement>;
  query: string;
  onQueryChange(text: string): void;
  onAudioDrop(file: File): void;
  onClear(): void;
  loading: boolean;
  isSearching: boolean;
  audioFileName: string | null;
  audioEngineWarming: boolean;
  searchError: string | null;
  resultLimit: number;
  onResultLimitChange(n: number): void;
  alpha: number;
  onAlphaChange(a: number): void;
  inputRef?: RefObject<HTMLInputElement>;
  scopeLabel: string | null;
  onClearScope(): void;
  exclusionChips: ExclusionChip[];
  exclusionsAtCap: boolean;
  isLocked: boolean;
  lockLabels: string[];
  onPushLock(): void;
  onPopLock(): void;
  onReleaseLock(): void;
  onJumpToLock(i: number): void;
  randomize: boolean;
  onToggleRandomize(): void;
  onReRoll(): void;
  filters: PropertyFilters | null;
  onFiltersChange(f: PropertyFilters | null): void;
  auditionedCount: number;
  onClearAuditioned(): void;
  fastPreview: boolean;
  onToggleFastPreview(): void;
  selectionCount: number;
  transferProgress: { done: number; total: number } | null;
}

const LIMITS = [50, 100, 200, 500];
const chip = 'velmo-chip inline-flex items-center gap-1 rounded-full border border-velmo-border px-2 py-0.5 text-xs';
const tool = 'velmo-tool-btn flex items-center justify-center rounded border border-velmo-border px-2 py-1 text-xs disabled:opacity-40';

function useMenu(open: boolean, setOpen: (o: boolean) => void, root: RefObject<HTMLElement>, onEscape: () => void) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        onEscape();
      }
    };
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('mousedown', onDown, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onDown, true);
    };
  }, [open, setOpen, root, onEscape]);
}

function menuKeys(e: React.KeyboardEvent<HTMLElement>) {
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role^="menuitem"]')];
  const i = items.indexOf(document.activeElement as HTMLElement);
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    e.stopPropagation();
    const n = items.length;
    items[(i + (e.key === 'ArrowDown' ? 1 : -1) + n) % n]?.focus();
    return;
  }
  if (e.key !== 'Escape' && !e.ctrlKey && !e.metaKey) e.stopPropagation();
}

export const ResultLimitMenu = memo(function ResultLimitMenu({ value, disabled, onChange }: { value: number; disabled: boolean; onChange(n: number): void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useMenu(open, setOpen, root, () => {
    setOpen(false);
    button.current?.focus();
  });
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  useEffect(() => {
    if (open) list.current?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus();
  }, [open]);
  return (
    <div ref={root} className="relative">
      <button
        ref={button}
        type="button"
        className="velmo-limit-select flex items-center gap-1 rounded border border-velmo-border px-2 py-1 text-xs disabled:opacity-40"
        disabled={disabled}
        title={disabled ? 'Result count applies once a search runs' : `Up to ${value} results per search - click to change`}
        aria-label="Result count"
        onClick={() => setOpen((o) => !o)}
      >
        {/* The count the next search will ask for, dimmed while browsing, so "Results:" never stands bare. */}
        {value}
        <CaretDown size={10} />
      </button>
      {open && (
        <div
          ref={list}
          role="menu"
          aria-label="Result count options"
          className="absolute right-0 top-full z-40 mt-1 flex flex-col rounded border border-velmo-border bg-velmo-surface py-1 text-xs"
          onKeyDown={menuKeys}
        >
          {LIMITS.map((n) => (
            <button
              key={n}
              type="button"
              role="menuitemradio"
              aria-checked={n === value}
              className="velmo-limit-option px-3 py-1 text-left hover:bg-velmo-bg"
              title={`Show up to ${n} results`}
              onClick={() => {
                setOpen(false);
                button.current?.focus();
                onChange(n);
              }}
            >
              {n === value ? '✓ ' : ''}
              {n}
            </button>
          ))}
        </div>
      )}
    </div>
  );
});

const LockControl = memo(function LockControl(p: {
  isSearching: boolean;
  lockLabels: string[];
  onPushLock(): void;
  onPopLock(): void;
  onReleaseLock(): void;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const lockBtn = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const n = p.lockLabels.length;
  const close = () => {
    setOpen(false);
    lockBtn.current?.focus();
  };
  useMenu(open, setOpen, root, close);
  useEffect(() => {
    if (n === 0 || !p.isSearching) setOpen(false);
  }, [n, p.isSearching]);
  useEffect(() => {
    if (open) menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, [open]);
  return (
    <div
      ref={root}
      className="relative flex items-center"
      onContextMenu={(e) => {
        if (n > 0) {
          e.preventDefault();
          setOpen(true);
        }
      }}
    >
      <button
        ref={lockBtn}
        type="button"
        className={`${tool} rounded-r-none`}
        disabled={!p.isSearching}
        aria-label="Lock results"
        title={
          !p.isSearching
            ? 'Run a search first, then lock its results to search within them'
            : n > 0
              ? 'Lock again - stack another search-within layer (Ctrl+L)'
              : 'Lock these results, then search within them (Ctrl+L)'
        }
        onClick={() => {
          setOpen(false);
          p.onPushLock();
        }}
      >
        {n > 0 ? <Lock size={14} /> : <LockOpen size={14} />}
      </button>
      <button
        type="button"
        className={`${tool} rounded-l-none border-l-0 px-1`}
        disabled={!p.isSearching || n === 0}
        aria-label="Lock options"
        title={
          n > 0
            ? 'Lock options: release a layer, release all, or lock again (also right-click)'
            : 'Lock options appear once a layer is locked'
        }
        onClick={() => setOpen((o) => !o)}
      >
        <CaretDown size={10} />
      </button>
      {n > 0 && (
        <span
          className="absolute -bottom-2 left-1/2 -translate-x-1/2 rounded bg-velmo-blue px-1 text-[9px] text-white"
          title={`${n} search-within ${n === 1 ? 'layer' : 'layers'} active`}
        >
          {n}
        </span>
      )}
      {open && (
        <div
          ref={menu}
          role="menu"
          aria-label="Search-within lock options"
          className="absolute left-0 top-full z-40 mt-1 flex w-56 flex-col rounded border border-velmo-border bg-velmo-surface py-1 text-xs"
          onKeyDown={menuKeys}
        >
          {(
            [
              ['Release current term', 'Ctrl+Shift+L', p.onPopLock],
              ['Release all', 'Ctrl+Alt+L', p.onReleaseLock],
              ['Lock again', 'Ctrl+L', p.onPushLock],
            ] as const
          ).map(([label, keys, fn]) => (
            <button
              key={label}
              type="button"
              role="menuitem"
              className="flex justify-between px-3 py-1 text-left hover:bg-velmo-bg"
              onClick={() => {
                close();
                fn();
              }}
            >
              <span>{label}</span>
              <span className="text-velmo-muted">{keys}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
});

const BlendControl = memo(function BlendControl({ alpha, similar, onAlphaChange, compact }: { alpha: number; similar: boolean; onAlphaChange(a: number): void; compact: boolean }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const value = similar ? 100 : Math.round(alpha * 100);
  const closed = useRef(false);
  const commit = () => {
    if (closed.current) return;
    closed.current = true;
    setEditing(false);
    if (text === '') return;
    const n = parseInt(text, 10);
    if (Number.isNaN(n)) return;
    onAlphaChange(Math.max(0, Math.min(100, n)) / 100);
  };
  return (
    <div className="flex items-center gap-1 text-xs">
      {!compact && <span className="velmo-ctl-label text-velmo-muted">Search Mode:</span>}
      <button
        type="button"
        className="velmo-mode-keyword rounded px-1 text-velmo-muted hover:text-velmo-text disabled:opacity-40"
        disabled={similar}
        title="Snap to keyword-only search (Ctrl+1)"
        onClick={() => onAlphaChange(0)}
      >
        Keyword
      </button>
      <input
        type="range"
        className="velmo-mode-slider w-24"
        min={0}
        max={100}
        step={1}
        value={value}
        style={{ '--velmo-fill': `${value}%` } as CSSProperties}
        disabled={similar}
        aria-label="Keyword to sonic blend"
        title={similar ? 'Audio similarity search is always 100% sonic' : 'Blend keyword ↔ sonic (Ctrl+1/2/3 select keyword / hybrid / sonic)'}
        onChange={(e) => onAlphaChange(Number(e.target.value) / 100)}
      />
      <button
        type="button"
        className="velmo-mode-sonic rounded px-1 text-velmo-muted hover:text-velmo-text disabled:opacity-40"
        disabled={similar}
        title="Snap to sonic-only search (Ctrl+3)"
        onClick={() => onAlphaChange(1)}
      >
        Sonic
      </button>
      {editing ? (
        <input
          autoFocus
          className="w-10 rounded border border-velmo-border bg-velmo-bg px-1 text-xs"
          title="Weight given to sonic similarity vs keyword."
          aria-label="Sonic weight in percent"
          value={text}
          // Opened with its value selected: typing replaces it, as in any number field.
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => setText(e.target.value.replace(/[^0-9]/g, ''))}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit();
            else if (e.key === 'Escape') {
              e.stopPropagation();
              closed.current = true;
              setEditing(false);
            }
          }}
        />
      ) : (
        <button
          type="button"
          className={`velmo-mode-pct w-10 rounded px-1 text-left font-mono disabled:cursor-default ${value === 0 || similar ? 'opacity-50' : ''}`}
          disabled={similar}
          title="Weight given to sonic similarity vs keyword. Click to type a percentage."
          onClick={() => {
            closed.current = false;
            setText(String(value));
            setEditing(true);
          }}
        >
          {value}%
        </button>
      )}
    </div>
  );
});

function Spinner() {
  return <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-velmo-border border-t-velmo-blue" aria-label="Searching" />;
}

/** The dragged row's whole audio as a file named after it; failures are ignored. */
async function dropResultRow(sidecar: SidecarClient, row: { id: number; relative_path?: unknown }, onAudioDrop: (file: File) => void): Promise<void> {
  try {
    const response = await sidecar.fetchStream(row.id);
    if (!response.ok) return;
    const data = await response.blob();
    const name = baseName(typeof row.relative_path === 'string' ? row.relative_path : '') || 'audio.wav';
    onAudioDrop(new File([data], name, { type: response.headers.get('Content-Type') ?? '' }));
  } catch {
    /* nothing to search with */
  }
}

export function SearchBar(p: SearchBarProps) {
  const sidecar = useSidecar();
  const [typed, setTyped] = useState(p.query);
  const [dragOver, setDragOver] = useState(false);
  const [rowDragged, setRowDragged] = useState(false);
  const [compact, setCompact] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const controlsRef = useRef<HTMLDivElement>(null);
  const latest = useRef(p);
  latest.current = p;
  const topLabel = p.lockLabels[p.lockLabels.length - 1];
  const similar = !!p.audioFileName && (!p.isLocked || topLabel !== p.audioFileName);

  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancelTimer, []);

  const typedRef = useRef(typed);
  typedRef.current = typed;
  useEffect(() => {
    if (p.query !== typedRef.current) {
      cancelTimer();
      setTyped(p.query);
    }
  }, [p.query]);
  useEffect(() => {
    if (p.audioFileName) {
      cancelTimer();
      setTyped('');
    }
  }, [p.audioFileName]);

  useLayoutEffect(() => {
    const el = controlsRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver((entries) => {
      const w = entries[0]?.contentRect.width ?? 0;
      setCompact(w > 0 && w <= searchBarConfig.compactWidthPx);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const onType = (text: string) => {
    setTyped(text);
    cancelTimer();
    if (text.trim() === '') {
      latest.current.onQueryChange('');
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      latest.current.onQueryChange(text);
    }, searchBarConfig.typingPauseMs);
  };

  const clear = () => {
    cancelTimer();
    setTyped('');
    p.onClear();
  };

  const feedback = similar ? null : notFeedback(typed);
  const chips = filterChips(p.filters);

  // A result row dragged anywhere makes the box a drop target; dropped here, its sound is the example.
  const gestures = useTransferGestures();
  useEffect(
    () =>
      gestures.subscribeResultDrag((active) => {
        setRowDragged(active);
      }),
    [gestures],
  );
  const onDrop = (e: React.DragEvent) => {
    e.preventDefault();
    setDragOver(false);
    const file = e.dataTransfer.files?.[0];
    if (file && isAudioFile(file)) {
      p.onAudioDrop(file);
      return;
    }
    const row = gestures.draggedResult();
    if (row) void dropResultRow(sidecar, row, (f) => latest.current.onAudioDrop(f));
  };

  return (
    <div className="velmo-searchbar flex flex-col gap-2 p-3">
      <div ref={controlsRef} className="velmo-search-controls flex flex-wrap items-center gap-3">
        <BlendControl alpha={p.alpha} similar={similar} onAlphaChange={p.onAlphaChange} compact={compact} />
        {feedback && (
          <span className="velmo-not-feedback truncate text-xs text-velmo-muted" title={feedback.title}>
            {feedback.excluded.length > 0 && (
              <>
                Excluding{' '}
                {feedback.excluded.map((term, i) => (
                  <Fragment key={i}>
                    {i > 0 && ', '}
                    <mark className="velmo-not-term rounded bg-velmo-orange/20 px-0.5 text-velmo-orange">{term}</mark>
                  </Fragment>
                ))}
              </>
            )}
            {feedback.excluded.length > 0 && feedback.suggested.length > 0 && ' · '}
            {feedback.suggested.length > 0 &&
              `Did you mean ${feedback.suggested.map((w) => 'NOT ' + w).join(', ')}? Use uppercase NOT to exclude.`}
          </span>
        )}
        <div className="ml-auto flex items-center gap-2">
          <FilterPopover filters={p.filters} onChange={p.onFiltersChange} compact={compact} />
          <LockControl
            isSearching={p.isSearching}
            lockLabels={p.lockLabels}
            onPushLock={p.onPushLock}
            onPopLock={p.onPopLock}
            onReleaseLock={p.onReleaseLock}
          />
          <button
            type="button"
            className={`${tool} ${p.randomize ? 'border-velmo-blue text-velmo-blue' : ''}`}
            aria-pressed={p.randomize}
            aria-label="Randomize order"
            title={
              p.randomize
                ? `Randomized order on - click to return to ${p.isSearching ? 'ranked' : 'the folder'} order (Ctrl+S)`
                : `Randomize order - ${p.isSearching ? 'resurface different sounds at the top' : 'see a random slice of your library'} (Ctrl+S)`
            }
            onClick={p.onToggleRandomize}
          >
            <Shuffle size={14} />
          </button>
          <button
            type="button"
            className={tool}
            disabled={!p.randomize}
            aria-label="Re-roll"
            title={p.randomize ? 'Re-roll - shuffle to a new order (Ctrl+Shift+S)' : 'Turn on randomized order first, then re-roll it'}
            onClick={p.onReRoll}
          >
            <ArrowsClockwise size={14} />
          </button>
          {!compact && <span className="velmo-ctl-label text-xs text-velmo-muted">Results:</span>}
          <ResultLimitMenu value={p.resultLimit} disabled={!p.isSearching} onChange={p.onResultLimitChange} />
        </div>
      </div>
      {(p.audioEngineWarming || p.searchError) && (
        <div className="velmo-search-status flex items-center gap-1 px-3 text-xs" title={p.audioEngineWarming ? undefined : `Error: ${p.searchError}`}>
          {p.audioEngineWarming ? (
            <>
              <span className="h-2 w-2 animate-pulse rounded-full bg-velmo-orange" />
              <span>Loading audio similarity engine.. drop the file again in a moment</span>
            </>
          ) : (
            <span className="velmo-search-error truncate text-red-400">Error: {p.searchError}</span>
          )}
        </div>
      )}
      <div
        ref={p.dropZoneRef as RefObject<HTMLDivElement>}
        className={`velmo-query-box relative flex items-center rounded-lg border bg-velmo-surface px-3 py-2 ${
          dragOver ? 'border-velmo-blue' : rowDragged ? 'velmo-row-drop-target border-velmo-blue/50' : 'border-velmo-border'
        }`}
        onDragOver={(e) => {
          e.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={onDrop}
        onDoubleClick={() => {
          const input = p.inputRef?.current;
          if (input && document.activeElement === input && (input.selectionEnd ?? 0) > (input.selectionStart ?? 0)) return;
          if (!p.isSearching && !p.isLocked && typed === '') return;
          clear();
        }}
      >
        {similar ? (
          <div className="flex-1 truncate text-sm">
            Similar to: <span className="font-medium">{p.audioFileName}</span>
          </div>
        ) : (
          <input
            ref={p.inputRef}
            type="text"
            className="velmo-search-input flex-1 bg-transparent text-sm outline-none"
            placeholder="Describe a sound... or drop an audio file"
            aria-label="Search"
            value={typed}
            onChange={(e) => onType(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape' && typed !== p.query) onType('');
            }}
          />
        )}
        {p.loading ? (
          <Spinner />
        ) : (
          p.isSearching && (
            <button
              type="button"
              className="text-xs text-velmo-muted hover:text-velmo-text"
              title="Clear search and show all files (Esc, or double-click the box)"
              onClick={clear}
            >
              Clear
            </button>
          )
        )}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <div className="flex flex-1 flex-wrap items-center gap-2">
          {p.scopeLabel && (
            <>
              <span className="text-xs text-velmo-muted">Scope:</span>
              <span className={`${chip} velmo-chip-scope`}>
                {p.scopeLabel}
                <button type="button" title="Clear scope" aria-label="Clear scope" onClick={p.onClearScope}>
                  <X size={10} />
                </button>
              </span>
            </>
          )}
          {p.exclusionChips.length > 0 && <span className="text-xs text-velmo-muted">Excluded:</span>}
          {p.exclusionChips.map((c) => (
            <span
              key={c.key}
              className={`${chip} velmo-chip-excluded`}
              title={`${c.label} is subtracted from search results and the browse listing. No scope reaches into it - the x here, or the tree menu, brings it back.`}
            >
              -{c.label}
              <button type="button" title={`Include ${c.label} again`} aria-label={`Include ${c.label} again`} onClick={c.onLift}>
                <X size={10} />
              </button>
            </span>
          ))}
          {p.exclusionsAtCap && (
            <span
              className="velmo-chip-excluded-cap text-xs text-velmo-orange"
              title="No more folders can be excluded until one is lifted. Disable the whole library instead if that is what you want."
            >
              limit reached
            </span>
          )}
          {p.isLocked && (
            <span
              className={`${chip} velmo-chip-within`}
              title="Searches are constrained to all results of this search (the full set, not just the rows on screen)"
            >
              Within
              {p.lockLabels.map((label, i) => (
                <span key={i} className="inline-flex items-center gap-1">
                  {i > 0 && <span className="text-velmo-muted"> › </span>}
                  {i < p.lockLabels.length - 1 ? (
                    <button
                      type="button"
                      className="underline-offset-2 hover:underline"
                      title={`Back to "${label}" (Ctrl+Shift+L steps back one layer)`}
                      onClick={() => p.onJumpToLock(i)}
                    >
                      {label}
                    </button>
                  ) : (
                    <span>{label}</span>
                  )}
                </span>
              ))}
              <button
                type="button"
                title="Release all locked layers (Esc clears the whole search)"
                aria-label="Release all locked layers"
                onClick={p.onReleaseLock}
              >
                <X size={10} />
              </button>
            </span>
          )}
          {chips.map((c) => (
            <span key={c.key} className={`${chip} velmo-chip-filter`} title={c.title} data-chip={c.key}>
              {c.label}
              <button
                type="button"
                title={`Remove ${c.label} filter`}
                aria-label={`Remove ${c.label} filter`}
                onClick={() => p.onFiltersChange(c.removed)}
              >
                <X size={10} />
              </button>
            </span>
          ))}
          {chips.length > 1 && (
            <button type="button" className="text-xs text-velmo-muted hover:text-velmo-text" title="Remove every property filter" onClick={() => p.onFiltersChange(null)}>
              Clear filters
            </button>
          )}
        </div>
        <div className="flex items-center gap-2">
          {p.transferProgress ? (
            <span
              className={`${chip} velmo-chip-selection`}
              title="Rendering the selected sounds with the current speed and pitch before they leave Velmo"
            >
              Preparing {p.transferProgress.done} of {p.transferProgress.total}
            </span>
          ) : (
            p.selectionCount > 1 && (
              <span className={`${chip} velmo-chip-selection`} title="Selected for transfer - drag any one of them, copy, or insert to send all of them">
                {p.selectionCount} selected
              </span>
            )
          )}
          {p.fastPreview && (
            <span
              className={`${chip} velmo-chip-fastpreview`}
              title="While enabled, clicking a result plays it immediately and arrow presses audition the rows they land on. Click (or press Ctrl+Shift+P) to turn it off."
            >
              Fast preview
              <button type="button" aria-label="Turn off fast preview" onClick={p.onToggleFastPreview}>
                <X size={10} />
              </button>
            </span>
          )}
          {p.auditionedCount > 0 && (
            <button
              type="button"
              className="text-xs text-velmo-muted hover:text-velmo-text"
              title="Clear the 'already auditioned' highlight from all results (H)"
              onClick={p.onClearAuditioned}
            >
              Clear {p.auditionedCount} heard
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
