// A test-scoped app and browser: `withApp(t, options)` starts both and closes them when the test
// ends, keeping a last screenshot of each page and the app's standard error in the artifacts.
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from './app.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { artifactsDir } from './env.mjs';

export async function withApp(t, options = {}) {
  const app = await startApp(options);
  let browser;
  try {
    browser = await launchBrowser();
  } catch (e) {
    await app.stop();
    throw e;
  }
  const state = { app, browser, pages: [] };
  const ownsData = !options.dataHome;
  const name = `${path.basename(process.argv[1] || 'e2e', '.test.mjs')}-${t.name || 'test'}`.replace(
    /[^A-Za-z0-9._-]+/g,
    '_',
  );
  t.after(async () => {
    let i = 0;
    for (const { page } of state.pages) {
      const file = path.join(artifactsDir(), `${name}.last${i++ ? `-${i}` : ''}.png`);
      if (!page.isClosed()) await page.screenshot({ path: file }).catch(() => {});
    }
    await browser.close();
    await state.app.stop();
    fs.writeFileSync(path.join(artifactsDir(), `${name}.stderr.txt`), state.app.stderr());
    if (ownsData) fs.rmSync(state.app.dataHome, { recursive: true, force: true });
  });
  return {
    get app() {
      return state.app;
    },
    browser,
    /** Opens the app's page; returns { page, errors }. */
    async open(opts) {
      const opened = await openPage(browser, state.app, opts);
      state.pages.push(opened);
      return opened;
    },
    /** Restarts the app on the same data folder; pages opened earlier must be reloaded by the test. */
    async restart(overrides = {}) {
      await state.app.stop();
      state.app = await startApp({ ...state.app.options, ...overrides, dataHome: state.app.dataHome });
      return state.app;
    },
  };
}
