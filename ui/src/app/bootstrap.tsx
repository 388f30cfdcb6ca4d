// From the moment the page's script runs to its first frame.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/global.css';
import { HostBridge, type Bridge } from '../bridge';
import { WebLogger } from '../diagnostics/webLogger';
import { clearRestartSettings, createRecoveryStore, isRecoveryPending, type RecoveryStore } from '../recovery/sessionRecovery';
import { AppRoot } from './AppRoot';

export interface BootstrapConfig {
  peekRaceMs: number;
}

export const bootstrapConfig: BootstrapConfig = { peekRaceMs: 2000 };

/** Whether a recovery snapshot is waiting; a failed or slow peek counts as not pending. */
export function raceRecoveryPeek(bridge: Bridge, store: RecoveryStore = createRecoveryStore(bridge), ms = bootstrapConfig.peekRaceMs): Promise<boolean> {
  if (!bridge.present) return Promise.resolve(false);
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

/**
 * Creates the page's bridge and its logger (whose hooks catch errors from here on), then the root that
 * uses them.
 */
export async function bootstrapPage(
  root: HTMLElement | null = document.getElementById('root'),
  bridge: Bridge = new HostBridge(),
  logger = new WebLogger(bridge),
): Promise<void> {
  logger.installPageHooks();
  logger.record('app.mount', 'INFO', { variant: 'search', app_version: logger.launchContext()?.app_version ?? null });
  const pending = await raceRecoveryPeek(bridge);
  if (!pending) clearRestartSettings();
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <AppRoot bridge={bridge} logger={logger} />
    </StrictMode>,
  );
}
