// Timings and distances of the application root, shortened by tests.
export interface RootConfig {
  pendingScrollTickMs: number;
  pendingScrollExpiryMs: number;
  scrollIdleMs: number;
  loadMoreWithinPx: number;
}

export const rootConfig: RootConfig = {
  pendingScrollTickMs: 100,
  pendingScrollExpiryMs: 30000,
  scrollIdleMs: 600,
  loadMoreWithinPx: 200,
};

export const APP_NAME = 'Velmo Search';
