import { useCallback, useMemo, useRef } from 'react';
import { writeStored } from '../../util/storage';
import { previewConfig } from './config';

/** Debounced stores of keyboard steps, one per key; flushed or cancelled on unmount. */
export function useKeyStores() {
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const later = useCallback((key: string, value: string) => {
    const t = timers.current.get(key);
    if (t) clearTimeout(t);
    timers.current.set(
      key,
      setTimeout(() => {
        timers.current.delete(key);
        writeStored(key, value);
      }, previewConfig.keyStoreMs),
    );
  }, []);
  const cancel = useCallback((key: string) => {
    const t = timers.current.get(key);
    if (t) clearTimeout(t);
    timers.current.delete(key);
  }, []);
  const cancelAll = useCallback(() => {
    timers.current.forEach((t) => clearTimeout(t));
    timers.current.clear();
  }, []);
  return useMemo(() => ({ later, cancel, cancelAll }), [later, cancel, cancelAll]);
}
