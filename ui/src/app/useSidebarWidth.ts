// The sidebar's width: dragged on its handle, kept in local storage.
import { useCallback, useState } from 'react';
import { readStored, writeStored } from '../util/storage';

const SIDEBAR_KEY = 'velmo-sidebar-width';
export const SIDEBAR_MIN = 120;
export const SIDEBAR_MAX = 600;
export const SIDEBAR_DEFAULT = 220;

/** The width while the divider is dragged: the starting width plus the movement, kept in range. */
export function draggedSidebarWidth(startWidth: number, dx: number): number {
  return Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, Math.round(startWidth + dx)));
}

export function readSidebarWidth(): number {
  const raw = readStored(SIDEBAR_KEY);
  const n = raw === null ? NaN : Number(raw);
  return Number.isInteger(n) && n >= SIDEBAR_MIN && n <= SIDEBAR_MAX ? n : SIDEBAR_DEFAULT;
}

export function useSidebarWidth() {
  const [width, setWidth] = useState(readSidebarWidth);
  const startDrag = useCallback(
    (e: React.PointerEvent<HTMLDivElement>) => {
      e.preventDefault();
      const startX = e.clientX;
      const startWidth = width;
      const target = e.currentTarget;
      try {
        target.setPointerCapture(e.pointerId);
      } catch {
        /* not capturable */
      }
      const prevCursor = document.body.style.cursor;
      const prevSelect = document.body.style.userSelect;
      document.body.style.cursor = 'col-resize';
      document.body.style.userSelect = 'none';
      const move = (ev: PointerEvent) => {
        const w = draggedSidebarWidth(startWidth, ev.clientX - startX);
        setWidth(w);
        writeStored(SIDEBAR_KEY, String(w));
      };
      const end = () => {
        document.body.style.cursor = prevCursor;
        document.body.style.userSelect = prevSelect;
        target.removeEventListener('pointermove', move);
        target.removeEventListener('pointerup', end);
        target.removeEventListener('pointercancel', end);
      };
      target.addEventListener('pointermove', move);
      target.addEventListener('pointerup', end);
      target.addEventListener('pointercancel', end);
    },
    [width],
  );
  return { width, startDrag };
}
