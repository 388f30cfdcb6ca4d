import { useEffect } from 'react';
import { sidecarClientConfig, sidecarHealthOk } from './client';

/** Keeps the sidecar warm: a health probe at once and every 15 s, only while the page is visible. */
export function useSidecarKeepAlive(): void {
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | null = null;
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const start = () => {
      stop();
      void sidecarHealthOk();
      timer = setInterval(() => void sidecarHealthOk(), sidecarClientConfig.keepAliveIntervalMs);
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') start();
      else stop();
    };
    if (document.visibilityState === 'visible') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
}
