// Installing an update against `velmo --serve`: the feed, the download and the install are stood in
// for at the page's requests (this build trusts no feed of the test's), while prepare_for_update and
// relaunch_app reach the real back end. The relaunch ends the process, which drops the page's
// request: the dialog goes on saying that Velmo restarts, never that the install failed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

test('a relaunch that ends the back end is not shown as a failed install', async (t) => {
  const run = await withApp(t);
  const { page } = await run.open({ waitFor: 'domcontentloaded' });
  const offer = { rid: 41, currentVersion: '1.0.0', version: '1.1.0', date: null, body: 'Fixes.', rawJson: {} };
  await page.route(/\/ipc\/plugin%3Aupdater%7Ccheck$/, (route) => route.fulfill(json(offer)));
  await page.route(/\/ipc\/plugin%3Aupdater%7Cdownload$/, (route) => route.fulfill(json(42)));
  await page.route(/\/ipc\/plugin%3Aupdater%7Cinstall$/, (route) => route.fulfill(json(null)));
  const records = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/ipc/diag_ingest')) return;
    try {
      records.push(...(JSON.parse(req.postData() ?? '{}').records ?? []));
    } catch {
      /* not JSON */
    }
  });

  // The start-up check finds the offer and opens the dialog by itself.
  await page.reload({ waitUntil: 'domcontentloaded' });
  const dialog = page.getByRole('dialog', { name: 'Software update' });
  await dialog.getByRole('button', { name: 'Download update' }).click({ timeout: 20_000 });
  await dialog.getByText('will close, install, and reopen on').waitFor({ timeout: 20_000 });
  await dialog.getByRole('button', { name: 'Restart & install' }).click();

  // The back end ends (exit code 0) once it has started its successor.
  const ended = await Promise.race([run.app.exited, new Promise((r) => setTimeout(() => r({ code: 'still running' }), 30_000))]);
  assert.equal(ended.code, 0, `the back end ended with ${JSON.stringify(ended)}`);
  await page.waitForTimeout(1500);
  const text = await dialog.innerText();
  assert.match(text, /Installing — Velmo Search will restart itself in a moment/);
  assert.doesNotMatch(text, /couldn't be installed/);
  assert.ok(!records.some((r) => r.event === 'updater.error'), 'no failure was recorded');
});
