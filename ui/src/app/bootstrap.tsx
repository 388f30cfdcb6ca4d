// From the moment the page's script runs to its first frame.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/global.css';
import { hasBridge } from '../bridge';
import { WebLogger } from '../diagnostics/webLogger';
import { setSidecarLogger } from '../sidecar/client';
import { clearRestartSettings, isRecoveryPending, recoveryStore, type RecoveryStore } from '../recovery/sessionRecovery';
import { AppRoot } from './AppRoot';

export interface BootstrapConfig {
  peekRaceMs: number;
}

export const bootstrapConfig: BootstrapConfig = { peekRaceMs: 2000 };

/** Whether a recovery snapshot is waiting; a failed or slow peek counts as not pending. */
export function raceRecoveryPeek(store: RecoveryStore = recoveryStore, ms = bootstrapConfig.peekRaceMs): Promise<boolean> {
  if (!hasBridge()) return Promise.resolve(false);
  return new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    store.peek().then(
      (text) => {
        clearTimeout(timer);
        resolve(isRecoveryPending(text));
      },
      () => {
        clearTimeout(timer);
        resolve(false);
      },
    );
  });
}

/** Creates the page's logger (its hooks catch errors from here on), then the root that uses it. */
export async function bootstrapPage(root: HTMLElement | null = document.getElementById('root'), logger = new WebLogger()): Promise<void> {
  logger.installPageHooks();
  setSidecarLogger(logger);
  logger.record('app.mount', 'INFO', { variant: 'search', app_version: logger.launchContext()?.app_version ?? null });
  const pending = await raceRecoveryPeek();
  if (!pending) clearRestartSettings();
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <AppRoot logger={logger} />
    </StrictMode>,
  );
}
