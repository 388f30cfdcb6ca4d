import { useEffect, useRef, useState, type CSSProperties, type MouseEvent as ReactMouseEvent } from 'react';
import { previewConfig } from './config';

/**
 * A button that resets on a single click and edits on a double click. A pointer click waits for a
 * possible second click before it resets; a second click cancels the reset, so the editor opens on
 * the value as it was. A click from the keyboard (Enter, Space) resets at once.
 */
export function useResetOrEdit(reset: () => void, edit: () => void) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const resetRef = useRef(reset);
  resetRef.current = reset;
  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancel, []);
  return {
    onClick: (e: ReactMouseEvent) => {
      cancel();
      if (e.detail === 0) {
        resetRef.current();
        return;
      }
      if (e.detail > 1) return;
      timer.current = setTimeout(() => {
        timer.current = null;
        resetRef.current();
      }, previewConfig.resetClickMs);
    },
    onDoubleClick: () => {
      cancel();
      edit();
    },
  };
}

/** The filled part of a slider's track, in the page's accent colour. */
export function fill(value: number, min: number, max: number): CSSProperties {
  const share = max > min ? (Math.min(max, Math.max(min, value)) - min) / (max - min) : 0;
  return { '--velmo-fill': `${Math.round(share * 1000) / 10}%` } as CSSProperties;
}

/** The text field that replaces the speed or pitch button while typing a value. */
export function ValueEditor({ initial, label, onDone }: { initial: string; label: string; onDone(text: string | null): void }) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  return (
    <input
      autoFocus
      type="text"
      aria-label={label}
      className="w-12 rounded border border-velmo-border bg-velmo-bg px-1 font-mono"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          finish(text);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          finish(null);
        }
      }}
      onBlur={() => finish(text)}
      onFocus={(e) => e.currentTarget.select()}
    />
  );
}
