// One import for test files: start the app, open its page, restart it, collect errors, screenshots.
//
//   import { withApp, invokeInPage, saveScreenshot } from './lib/harness.mjs';
//   test('...', async (t) => {
//     const run = await withApp(t, { env: { SOME_VAR: '1' } });  // velmo --serve + chromium, closed after t
//     const { page, errors } = await run.open();                  // the page, its console errors so far
//     await invokeInPage(page, run.app, 'greet', { name: 'x' });  // { status, body } through /ipc
//     await run.restart();                                        // same data folder, new process
//     await saveScreenshot(page, 'name');                         // <build>/test-artifacts/e2e/name.png
//   });
//
// startApp/restartApp/invokeDirect work without a browser; appWithoutResources() gives a copy of
// the executable with nothing beside it (no stand-in sidecar). Every run has its own XDG_DATA_HOME
// and port; the demo library (VELMO_STANDIN_DEMO_LIBRARY) is generated once by tests/e2e/run.
export { startApp, restartApp, invokeDirect, appWithoutResources, makeTempDir } from './app.mjs';
export { launchBrowser, openPage, collectErrors, saveScreenshot, invokeInPage, CHROMIUM_FLAGS } from './browser.mjs';
export { appPath, sidecarPath, artifactsDir, chromiumPath, repoRoot } from './env.mjs';
export { withApp } from './fixture.mjs';
