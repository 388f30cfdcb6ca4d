import { useEffect } from 'react';
import { sidecarClientConfig, useSidecar } from './client';

/** Keeps the sidecar warm: a health probe at once and every 15 s, only while the page is visible. */
export function useSidecarKeepAlive(): void {
  const sidecar = useSidecar();
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | null = null;
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const start = () => {
      stop();
      void sidecar.healthOk();
      timer = setInterval(() => void sidecar.healthOk(), sidecarClientConfig.keepAliveIntervalMs);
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
  }, [sidecar]);
}
