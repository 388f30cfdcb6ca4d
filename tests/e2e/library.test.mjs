// Libraries against `velmo --serve` with the stand-in: a first-time user adds the demo library from the
// first-run screen and sees indexing progress until the main screen takes over; removing a library
// from the panel leads back to the first-run screen, which shows the removal notice.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

test('the first-run screen adds the demo library and shows indexing until it completes', async (t) => {
  const demo = process.env.VELMO_STANDIN_DEMO_LIBRARY;
  if (!demo) {
    t.skip('no demo library (run through tests/e2e/run)');
    return;
  }
  // A slow library (40 files at 150 ms each): the first scan takes about six seconds.
  const run = await withApp(t, { env: { VELMO_STANDIN_DEMO_LIBRARY: null, VELMO_STANDIN_INGEST_DELAY_MS: '150' } });
  const { page, errors } = await run.open({
    waitFor: 'domcontentloaded',
    // Which screens the page showed, in order, from its very first frame.
    init: () => {
      window.__screens = [];
      const note = () => {
        const shown = document.querySelector('.velmo-first-run') ? 'first-run' : document.querySelector('.velmo-app-header') ? 'main' : null;
        if (shown && window.__screens[window.__screens.length - 1] !== shown) window.__screens.push(shown);
      };
      new MutationObserver(note).observe(document, { childList: true, subtree: true });
    },
  });
  await page.getByText('Point to your sound library to get started.').waitFor({ timeout: 60_000 });
  const setup = [];
  const checks = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname === '/library/setup' && req.method() === 'POST') setup.push(JSON.parse(req.postData() ?? '{}'));
    if (decodeURIComponent(url.pathname) === '/ipc/plugin:updater|check') checks.push(Date.now());
  });
  const start = page.getByRole('button', { name: 'Start Indexing' });
  assert.equal(await start.isDisabled(), true, 'nothing to index without a path');
  await page.getByRole('textbox', { name: 'Library path' }).fill(demo);
  await start.click();
  // The newcomer watches the scan where they are looking: its progress and its log.
  const progress = page.locator('.velmo-first-run-progress');
  await progress.waitFor({ timeout: 10_000 });
  await page.getByRole('button', { name: 'Indexing...' }).waitFor();
  await page.locator('.velmo-first-run-progress').getByText(/^\d+%$/).waitFor({ timeout: 10_000 });
  await page.locator('.velmo-first-run-log').getByText(/^Scanning /).waitFor({ timeout: 5_000 });
  // Then what is ready, and then the main screen with the files.
  await page.getByText(/^40 files ready$/).waitFor({ timeout: 30_000 });
  await page.locator('.velmo-first-run-log').getByText(/Ingestion complete/).waitFor();
  assert.deepEqual(checks, [], 'no update check while the first-run screen is shown');
  await page.waitForSelector(ROW, { timeout: 30_000 });
  assert.equal(await page.locator(ROW).count(), 40);
  assert.deepEqual(await page.evaluate(() => window.__screens), ['first-run', 'main']);
  assert.deepEqual(setup, [{ paths: [demo] }]);
  assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
});

test('removing the only library from the panel leads back to the first-run screen', async (t) => {
  const run = await withApp(t);
  const { page } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  await page.locator('.velmo-library-trigger').click();
  const panel = page.getByRole('dialog', { name: 'Libraries' });
  await panel.waitFor();
  await panel.getByRole('button', { name: 'Remove library' }).first().click();
  await panel.getByText('Remove this library?').waitFor();
  const removed = page.waitForRequest((req) => new URL(req.url()).pathname === '/library/remove' && req.method() === 'POST');
  await panel.getByRole('button', { name: 'Yes' }).click();
  assert.equal(JSON.parse((await removed).postData() ?? '{}').path, process.env.VELMO_STANDIN_DEMO_LIBRARY);
  await page.getByText('Point to your sound library to get started.').waitFor({ timeout: 20_000 });
  // The removal notice stays in view on the first-run screen, then goes.
  const notice = page.locator('.velmo-first-run-status').getByText(/^Removed ".+" - ([\d,]+ files? left the index\.|it had no indexed files\.)$/);
  await notice.waitFor({ timeout: 5_000 });
  await notice.waitFor({ state: 'detached', timeout: 10_000 });
});
