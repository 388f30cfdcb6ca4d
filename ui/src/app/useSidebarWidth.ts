// The sidebar's width: dragged on its handle, kept in local storage.
import { useCallback, useState } from 'react';
import { readStored, writeStored } from '../util/storage';

const SIDEBAR_KEY = 'velmo-sidebar-width';

export function readSidebarWidth(): number {
  const raw = readStored(SIDEBAR_KEY);
  const n = raw === null ? NaN : Number(raw);
  return Number.isInteger(n) && n >= 120 && n <= 600 ? n : 220;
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
        const w = Math.max(120, Math.min(600, Math.round(startWidth + ev.clientX - startX)));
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
