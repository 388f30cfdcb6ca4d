// One import for test files: start the app, open its page, restart it, collect errors, screenshots.
export { startApp, restartApp, invokeDirect, appWithoutResources, makeTempDir } from './app.mjs';
export { launchBrowser, openPage, collectErrors, saveScreenshot, invokeInPage, CHROMIUM_FLAGS } from './browser.mjs';
export { appPath, sidecarPath, artifactsDir, chromiumPath, repoRoot } from './env.mjs';
export { withApp } from './fixture.mjs';
