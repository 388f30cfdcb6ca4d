// The page says only what is true, against `velmo --serve`: a launch records no failed command, and a
// failed update check reads as a plain sentence with the detail in the record.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

async function openMain(t, given) {
  const run = given ?? (await withApp(t));
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  return { page, errors };
}

test('a launch records no failed command', async (t) => {
  const run = await withApp(t);
  const { page } = await openMain(t, run);
  const row = page.locator(ROW).first();
  await row.hover();
  await row.getByRole('button', { name: 'Copy to clipboard' }).waitFor();
  // The page asks nothing of the back end to find out what it serves: no refusal is recorded.
  await page.waitForTimeout(1500);
  const logs = fs.readdirSync(run.app.dataHome, { recursive: true }).filter((f) => path.basename(f) === 'velmo-rust.log');
  assert.equal(logs.length, 1, 'the back end keeps one log');
  const text = fs.readFileSync(path.join(run.app.dataHome, logs[0]), 'utf8');
  const failed = text.split('\n').filter((l) => l.includes('"ipc.command_error"'));
  assert.deepEqual(failed, []);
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
