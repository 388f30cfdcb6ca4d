import { useEffect, useRef } from 'react';

/**
 * The playhead position, kept outside React state: it changes on every display frame, and only the
 * two readouts that show it re-render.
 */
export class PositionStore {
  value = 0;
  private listeners = new Set<() => void>();
  set(v: number) {
    if (v === this.value) return;
    this.value = v;
    this.listeners.forEach((l) => l());
  }
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  get = () => this.value;
}

/**
 * A readout of the position: its text is written straight into its node, and only when the shown
 * text changes, so a display frame costs no React render.
 */
export function PositionText({ store, format }: { store: PositionStore; format(seconds: number): string }) {
  const node = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    let shown = '';
    const write = () => {
      const text = format(store.get());
      if (text !== shown && node.current) node.current.textContent = shown = text;
    };
    write();
    return store.subscribe(write);
  }, [store, format]);
  return <span ref={node} />;
}

export function formatPlayhead(seconds: number): string {
  const ms = Math.round(Math.max(0, seconds) * 1000);
  return Math.floor(ms / 60000) + ':' + String(Math.floor((ms % 60000) / 1000)).padStart(2, '0') + '.' + String(ms % 1000).padStart(3, '0');
}
