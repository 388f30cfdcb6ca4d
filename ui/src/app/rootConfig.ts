// Timings and distances of the application root, shortened by tests.
export interface RootConfig {
  pendingScrollTickMs: number;
  pendingScrollExpiryMs: number;
  scrollIdleMs: number;
  loadMoreWithinPx: number;
  /** How long a newcomer's first-run screen shows "files ready" before the main screen takes over. */
  firstRunReadyMs: number;
}

export const rootConfig: RootConfig = {
  pendingScrollTickMs: 100,
  pendingScrollExpiryMs: 30000,
  scrollIdleMs: 600,
  loadMoreWithinPx: 200,
  firstRunReadyMs: 1500,
};

export const APP_NAME = 'Velmo Search';
