// The page says only what is true, against `velmo --serve`: rows offer no copy while the back end cannot
// copy, and a failed update check reads as a plain sentence with the detail in the record.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

async function openMain(t) {
  const run = await withApp(t);
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  return { page, errors };
}

test('a hovered row offers no copy while no transfer can be made', async (t) => {
  const { page } = await openMain(t);
  // A back end without the clipboard copy.
  await page.route(/\/ipc\/copy_files_to_clipboard$/, (route) =>
    route.fulfill({ status: 422, contentType: 'application/json', body: JSON.stringify({ error: 'copy_files_to_clipboard: not available in this build' }) }),
  );
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const row = page.locator(ROW).first();
  await row.hover();
  await row.getByRole('button', { name: 'Add to Favorites' }).waitFor();
  assert.equal(await row.getByRole('button', { name: 'Copy to clipboard' }).count(), 0);
  assert.equal(await page.locator('.velmo-result-row .text-green-500').count(), 0);
});

test('a failed update check shows a plain sentence and records the command text', async (t) => {
  const { page } = await openMain(t);
  const detail = 'plugin:updater|check: not available in this build';
  await page.route(/\/ipc\/plugin%3Aupdater%7Ccheck$/, (route) =>
    route.fulfill({ status: 422, contentType: 'application/json', body: JSON.stringify({ error: detail }) }),
  );
  const records = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/ipc/diag_ingest')) return;
    try {
      records.push(...(JSON.parse(req.postData() ?? '{}').records ?? []));
    } catch {
      /* not JSON */
    }
  });
  await page.getByRole('button', { name: 'Check for updates' }).click();
  const dialog = page.getByRole('dialog', { name: 'Software update' });
  await dialog.waitFor({ timeout: 10_000 });
  await dialog.getByText("Velmo couldn't check for updates right now.").waitFor({ timeout: 10_000 });
  const text = await dialog.innerText();
  assert.ok(!text.includes('plugin:'), `the dialog names no command: ${text}`);
  // The page hands its records over in batches; the check's failure carries the command's text.
  const end = Date.now() + 15_000;
  while (!records.some((r) => r.event === 'updater.error') && Date.now() < end) await page.waitForTimeout(200);
  const rec = records.find((r) => r.event === 'updater.error');
  assert.ok(rec, 'the failure was recorded');
  assert.equal(rec.fields.detail, detail);
});
