// The preview panel's timings.
// resetClickMs: how long a click on the speed or pitch button waits for a second click (a double
// click edits the value instead of resetting it).
export const previewConfig = { keyStoreMs: 250, renderSelectionMs: 300, renderAheadMs: 500, minRenderMs: 10, resetClickMs: 400 };
