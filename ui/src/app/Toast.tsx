import { createContext, memo, useCallback, useContext, useEffect, useRef, useState } from 'react';

export interface ToastState {
  message: string;
  ok: boolean;
  key: number;
}

export interface ToastConfig {
  okMs: number;
  failMs: number;
}

export const toastConfig: ToastConfig = { okMs: 2500, failMs: 6000 };

/** One toast at a time: a new one replaces the shown one and restarts the timer. */
export function useToast() {
  const [toast, setToast] = useState<ToastState | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seq = useRef(0);
  const notify = useCallback((message: string, ok: boolean) => {
    if (timer.current !== null) clearTimeout(timer.current);
    const key = ++seq.current;
    setToast({ message, ok, key });
    timer.current = setTimeout(
      () => {
        timer.current = null;
        setToast((t) => (t && t.key === key ? null : t));
      },
      ok ? toastConfig.okMs : toastConfig.failMs,
    );
  }, []);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return { toast, notify };
}

/** Shows a message in the page's toast (`ok` false for a failure); the root provides the page's one. */
export type Notify = (message: string, ok: boolean) => void;

export const NotifyContext = createContext<Notify | null>(null);

export function useNotify(): Notify {
  const notify = useContext(NotifyContext);
  if (!notify) throw new Error('useNotify() outside a NotifyContext provider');
  return notify;
}

export const Toast = memo(function Toast({ toast }: { toast: ToastState | null }) {
  if (!toast) return null;
  return (
    <div
      role="status"
      className={`velmo-toast pointer-events-none fixed bottom-6 left-1/2 z-[60] max-w-[80vw] -translate-x-1/2 rounded-lg border px-4 py-2 text-sm shadow-lg ${
        toast.ok ? 'border-green-700 bg-green-950/90 text-green-100' : 'border-velmo-orange bg-velmo-surface text-velmo-text'
      }`}
    >
      {toast.message}
    </div>
  );
});
