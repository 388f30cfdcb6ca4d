import { memo, useEffect, useRef, useState } from 'react';
import { MagnifyingGlass, Minus, Plus } from '@phosphor-icons/react';
import type { Density } from './density';

export interface RowZoomControlProps {
  density: Density;
  onStepDensity: (delta: number) => void;
  /** The pointer is over the results region, which is not being scrolled. */
  regionHot?: boolean;
}

export const RowZoomControl = memo(function RowZoomControl({ density, onStepDensity, regionHot = false }: RowZoomControlProps) {
  const [open, setOpen] = useState(false);
  const [hover, setHover] = useState(false);
  const [focused, setFocused] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const outDisabled = density === 'ultra';
  const inDisabled = density === 'spacious';

  const enabledButtons = () =>
    [...(menuRef.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])].filter((b) => !b.disabled);

  useEffect(() => {
    if (!open) return;
    const raf = requestAnimationFrame(() => enabledButtons()[0]?.focus());
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      setOpen(false);
      toggleRef.current?.focus();
    };
    const onDown = (e: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('mousedown', onDown, true);
    return () => {
      cancelAnimationFrame(raf);
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onDown, true);
    };
  }, [open]);

  const onMenuKeyDown = (e: React.KeyboardEvent) => {
    const keys = ['ArrowRight', 'ArrowDown', 'ArrowLeft', 'ArrowUp'];
    if (keys.includes(e.key)) {
      e.preventDefault();
      e.stopPropagation();
      const buttons = enabledButtons();
      if (!buttons.length) return;
      const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const dir = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? 1 : -1;
      const next = buttons[(i + dir + buttons.length) % buttons.length];
      next.focus();
      return;
    }
    // Letters stay in the menu; Ctrl shortcuts still reach the page.
    if (e.key !== 'Escape' && !e.metaKey && !e.ctrlKey) e.stopPropagation();
  };

  const opacity = open || hover || focused ? 'opacity-100' : regionHot ? 'opacity-80' : 'opacity-50';

  return (
    <div
      ref={rootRef}
      className={`velmo-row-zoom absolute right-3 top-3 z-20 transition-opacity ${opacity}`}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onFocus={() => setFocused(true)}
      onBlur={() => setFocused(false)}
    >
      <button
        ref={toggleRef}
        type="button"
        aria-label="Zoom controls"
        title="Zoom rows"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex h-7 w-7 items-center justify-center rounded-full border border-velmo-border bg-velmo-surface text-velmo-muted hover:text-velmo-text"
      >
        <MagnifyingGlass size={14} />
      </button>
      {open && (
        <div
          ref={menuRef}
          role="menu"
          aria-label="Row zoom"
          onKeyDown={onMenuKeyDown}
          className="absolute right-0 top-full mt-1 flex gap-1 rounded-lg border border-velmo-border bg-velmo-surface p-1 shadow-lg"
        >
          <button
            type="button"
            role="menuitem"
            title="Zoom out - smaller rows, more results"
            aria-label="Zoom out"
            disabled={outDisabled}
            onClick={() => onStepDensity(1)}
            className="flex h-7 w-7 items-center justify-center rounded text-velmo-text hover:bg-velmo-bg disabled:opacity-40"
          >
            <Minus size={14} />
          </button>
          <button
            type="button"
            role="menuitem"
            title="Zoom in - larger rows"
            aria-label="Zoom in"
            disabled={inDisabled}
            onClick={() => onStepDensity(-1)}
            className="flex h-7 w-7 items-center justify-center rounded text-velmo-text hover:bg-velmo-bg disabled:opacity-40"
          >
            <Plus size={14} />
          </button>
        </div>
      )}
    </div>
  );
});
