// The filter button and its popover: exact sample rates and a rate range, channel counts, and a
// duration range.
import { memo, useEffect, useRef, useState } from 'react';
import { Funnel } from '@phosphor-icons/react';
import {
  activeFilterGroups,
  durationFields,
  isFilterActive,
  khzText,
  OFFERED_RATES,
  parseDurationBounds,
  parseRateBounds,
  type PropertyFilters,
} from './serialize';

export interface FilterPopoverProps {
  filters: PropertyFilters | null;
  onChange(filters: PropertyFilters | null): void;
  compact?: boolean;
}

const field =
  'w-16 rounded border border-velmo-border bg-velmo-bg px-1 py-0.5 text-xs text-velmo-text outline-none focus:border-velmo-blue';
const heading = 'mb-1 text-[10px] font-semibold uppercase tracking-wide text-velmo-muted';

function Toggle({ on, title, onClick, children }: { on: boolean; title: string; onClick(): void; children: React.ReactNode }) {
  return (
    <button
      type="button"
      className={`velmo-toggle-chip rounded border px-1.5 py-0.5 text-xs ${
        on ? 'border-velmo-blue bg-velmo-blue/20 text-velmo-text' : 'border-velmo-border text-velmo-muted'
      }`}
      title={title}
      aria-pressed={on}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

export const FilterPopover = memo(function FilterPopover({ filters, onChange, compact = false }: FilterPopoverProps) {
  const [open, setOpen] = useState(false);
  const [error, setErrorState] = useState<string | null>(null);
  // The last error as set, read by a press outside right after it committed the focused field.
  const errorRef = useRef<string | null>(null);
  const setError = (e: string | null) => {
    errorRef.current = e;
    setErrorState(e);
  };
  const [rateMin, setRateMin] = useState('');
  const [rateMax, setRateMax] = useState('');
  const [dMinM, setDMinM] = useState('');
  const [dMinS, setDMinS] = useState('');
  const [dMaxM, setDMaxM] = useState('');
  const [dMaxS, setDMaxS] = useState('');
  const [count, setCount] = useState('');
  const buttonRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const f: PropertyFilters = filters ?? {};
  const latest = useRef(f);
  latest.current = f;
  const groups = activeFilterGroups(filters);

  const openPanel = () => {
    const cur = latest.current;
    setRateMin(cur.sampleRateMin !== undefined ? khzText(cur.sampleRateMin) : '');
    setRateMax(cur.sampleRateMax !== undefined ? khzText(cur.sampleRateMax) : '');
    const [a, b] = durationFields(cur.durationMin);
    const [c, d] = durationFields(cur.durationMax);
    setDMinM(a);
    setDMinS(b);
    setDMaxM(c);
    setDMaxS(d);
    setCount('');
    setError(null);
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        close(true);
      }
    };
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (panelRef.current?.contains(t) || buttonRef.current?.contains(t)) return;
      // A bound typed but not yet committed is committed first (the field's blur does it); one that
      // is refused keeps the panel open with its message.
      const focused = document.activeElement;
      if (focused instanceof HTMLElement && panelRef.current?.contains(focused)) {
        focused.blur();
        if (errorRef.current !== null) return;
      }
      setOpen(false);
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('mousedown', onDown, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onDown, true);
    };
  }, [open]);

  const commit = (next: PropertyFilters) => {
    setError(null);
    onChange(isFilterActive(next) ? next : null);
  };

  const commitRates = () => {
    const r = parseRateBounds(rateMin, rateMax);
    if (!r.ok) return setError(r.error);
    commit({ ...latest.current, sampleRateMin: r.value.min, sampleRateMax: r.value.max });
  };
  const commitDurations = () => {
    const r = parseDurationBounds(dMinM, dMinS, dMaxM, dMaxS);
    if (!r.ok) return setError(r.error);
    commit({ ...latest.current, durationMin: r.value.min, durationMax: r.value.max });
  };
  const commitCount = () => {
    const t = count.trim();
    if (t === '') return;
    const n = Number(t);
    if (!Number.isInteger(n) || n < 1) return setError('Channel count must be a whole number of 1 or more');
    setCount('');
    const list = latest.current.channels ?? [];
    if (list.includes(n)) return setError(null);
    commit({ ...latest.current, channels: [...list, n] });
  };
  const onEnter = (fn: () => void) => (e: React.KeyboardEvent) => {
    if (e.key === 'Enter') fn();
  };

  const toggleRate = (r: number) => {
    const list = f.sampleRates ?? [];
    commit({ ...f, sampleRates: list.includes(r) ? list.filter((x) => x !== r) : [...list, r] });
  };
  const toggleCount = (n: number) => {
    const list = f.channels ?? [];
    commit({ ...f, channels: list.includes(n) ? list.filter((x) => x !== n) : [...list, n] });
  };
  const otherCounts = [...(f.channels ?? [])].filter((n) => n !== 1 && n !== 2).sort((a, b) => a - b);

  return (
    <div className="relative">
      <button
        ref={buttonRef}
        type="button"
        className={`velmo-tool-btn velmo-filters-btn flex items-center gap-1 rounded border px-2 py-1 text-xs ${
          groups > 0 ? 'border-velmo-blue text-velmo-text' : 'border-velmo-border text-velmo-muted'
        }`}
        title="Filter by sample rate, channels, and duration - narrows browsing and searches alike"
        aria-expanded={open}
        onClick={() => (open ? close(false) : openPanel())}
      >
        <Funnel size={14} />
        {!compact && <span>Filters</span>}
        {groups > 0 && (
          <span className="flex h-4 w-4 items-center justify-center rounded-full bg-velmo-blue text-[10px] text-white">{groups}</span>
        )}
      </button>
      {open && (
        <div
          ref={panelRef}
          role="dialog"
          aria-label="Search filters"
          onKeyDown={(e) => e.stopPropagation()}
          className="velmo-filters-panel absolute right-0 top-full z-40 mt-1 flex w-[320px] flex-col gap-3 rounded-lg border border-velmo-border bg-velmo-surface p-3 text-xs shadow-lg"
        >
          <section>
            <div className={heading}>Sample rate</div>
            <div className="flex flex-wrap gap-1">
              {OFFERED_RATES.map((r) => (
                <Toggle key={r} on={(f.sampleRates ?? []).includes(r)} title={`Exactly ${r} Hz`} onClick={() => toggleRate(r)}>
                  {khzText(r)}k
                </Toggle>
              ))}
            </div>
            <div className="mt-2 flex items-center gap-1">
              <span>Min</span>
              <input
                className={field}
                placeholder="no min"
                aria-label="Minimum sample rate in kHz"
                value={rateMin}
                onChange={(e) => setRateMin(e.target.value)}
                onBlur={commitRates}
                onKeyDown={onEnter(commitRates)}
              />
              <span>to</span>
              <span>Max</span>
              <input
                className={field}
                placeholder="no max"
                aria-label="Maximum sample rate in kHz"
                value={rateMax}
                onChange={(e) => setRateMax(e.target.value)}
                onBlur={commitRates}
                onKeyDown={onEnter(commitRates)}
              />
              <span>kHz</span>
            </div>
          </section>
          <section>
            <div className={heading}>Channels</div>
            <div className="flex flex-wrap gap-1">
              <Toggle on={(f.channels ?? []).includes(1)} title="1-channel files" onClick={() => toggleCount(1)}>
                Mono
              </Toggle>
              <Toggle on={(f.channels ?? []).includes(2)} title="2-channel files" onClick={() => toggleCount(2)}>
                Stereo
              </Toggle>
              <Toggle on={f.multichannel === true} title={`${3} or more channels`} onClick={() => commit({ ...f, multichannel: !f.multichannel })}>
                Multichannel
              </Toggle>
            </div>
            <div className="mt-2 flex items-center gap-1">
              <span>exact count</span>
              <input
                className={field}
                inputMode="numeric"
                placeholder="e.g. 6"
                aria-label="Exact channel count"
                value={count}
                onChange={(e) => setCount(e.target.value)}
                onBlur={commitCount}
                onKeyDown={onEnter(commitCount)}
              />
              {otherCounts.length > 0 && <span className="text-velmo-muted">{otherCounts.map((n) => `${n}ch`).join(' ')}</span>}
            </div>
          </section>
          <section>
            <div className={heading}>Duration</div>
            {(
              [
                ['Min duration', dMinM, setDMinM, dMinS, setDMinS, 'Minimum'],
                ['Max duration', dMaxM, setDMaxM, dMaxS, setDMaxS, 'Maximum'],
              ] as const
            ).map(([label, m, setM, s, setS, word]) => (
              <div key={label} className="mt-1 flex items-center gap-1">
                <span className="w-20">{label}</span>
                <input
                  className={field}
                  aria-label={`${word} duration, minutes part`}
                  value={m}
                  onChange={(e) => setM(e.target.value)}
                  onBlur={commitDurations}
                  onKeyDown={onEnter(commitDurations)}
                />
                <span>min</span>
                <input
                  className={field}
                  aria-label={`${word} duration, seconds part (0–59)`}
                  value={s}
                  onChange={(e) => setS(e.target.value)}
                  onBlur={commitDurations}
                  onKeyDown={onEnter(commitDurations)}
                />
                <span>sec</span>
              </div>
            ))}
          </section>
          {error && <div className="velmo-filters-error text-red-400">{error}</div>}
          <div className="flex justify-between">
            <button
              type="button"
              className="rounded border border-velmo-border px-2 py-1 disabled:opacity-40"
              disabled={groups === 0}
              onClick={() => {
                setError(null);
                onChange(null);
              }}
            >
              Clear filters
            </button>
            <button type="button" className="rounded bg-velmo-blue px-2 py-1 text-white" onClick={() => close(true)}>
              Done
            </button>
          </div>
        </div>
      )}
    </div>
  );
});
