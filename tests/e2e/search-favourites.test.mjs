// Starring results against `velmo --serve` and the stand-in sidecar: the star round-trips through
// the sidecar and reverts when the sidecar refuses.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

test('starring and unstarring round-trip through the sidecar and revert on a refusal', async (t) => {
  const run = await withApp(t);
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  const sent = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/favorites' && req.method() !== 'GET') {
      sent.push({ method: req.method(), body: JSON.parse(req.postData() ?? '{}') });
    }
  });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const row = page.locator(ROW).first();
  const id = await row.getAttribute('data-file-id');
  const star = () => page.locator(`${ROW}[data-file-id="${id}"] button[aria-pressed]`);

  await row.hover();
  await page.locator(`${ROW}[data-file-id="${id}"]`).getByRole('button', { name: 'Add to Favorites' }).click();
  await page.waitForFunction((i) => document.querySelector(`[data-file-id="${i}"] button[aria-pressed="true"]`), id);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].method, 'POST');
  assert.match(sent[0].body.file_path, /\.(wav|flac)$/);

  // The sidecar kept it: a fresh page loads it as a favourite.
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 30_000 });
  await page.waitForFunction((i) => document.querySelector(`[data-file-id="${i}"] button[aria-pressed="true"]`), id, { timeout: 15_000 });
  assert.equal(await star().getAttribute('title'), 'Remove from Favorites (F)');

  // A refused removal flips the star at once and puts it back when the refusal arrives. The
  // refusal is held until the flip has been seen.
  let held = null;
  await page.route(/\/favorites$/, async (route) => {
    if (route.request().method() !== 'DELETE') return route.continue();
    held = route;
  });
  await star().click();
  await page.waitForFunction((i) => document.querySelector(`[data-file-id="${i}"] button[aria-pressed="false"]`), id, {
    timeout: 5_000,
  });
  for (let i = 0; i < 100 && held === null; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(held, 'the removal was sent');
  assert.equal(await star().getAttribute('aria-pressed'), 'false', 'still flipped while the answer is out');
  await held.fulfill({
    status: 500,
    contentType: 'application/json',
    headers: { 'Access-Control-Allow-Origin': '*' },
    body: JSON.stringify({ success: false, error: 'refused by test' }),
  });
  await page.waitForFunction((i) => document.querySelector(`[data-file-id="${i}"] button[aria-pressed="true"]`), id, {
    timeout: 5_000,
  });

  // Without the refusal the removal goes through and survives a reload.
  await page.unroute(/\/favorites$/);
  await star().click();
  await page.waitForFunction((i) => document.querySelector(`[data-file-id="${i}"] button[aria-pressed="false"]`), id);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 30_000 });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await star().getAttribute('aria-pressed'), 'false');
  assert.deepEqual(errors.filter((e) => !/status of 500/.test(e)), []);
});

test('a refused unstar puts back only its own star, not one accepted while it was out', async (t) => {
  const run = await withApp(t);
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const ids = await page.$$eval(ROW, (rows) => rows.slice(0, 3).map((r) => r.getAttribute('data-file-id')));
  const star = (id) => page.locator(`${ROW}[data-file-id="${id}"] button[aria-pressed]`);
  const pressed = (id, on) =>
    page.waitForFunction(([i, on]) => document.querySelector(`[data-file-id="${i}"] button[aria-pressed="${on}"]`), [id, String(on)], {
      timeout: 10_000,
    });
  await page.locator(ROW).first().hover();
  await star(ids[0]).click();
  await pressed(ids[0], true);

  // Row 0's removal is held; row 2 is starred meanwhile and the sidecar takes it; then row 0's is refused.
  let held = null;
  await page.route(/\/favorites$/, async (route) => {
    if (route.request().method() !== 'DELETE') return route.continue();
    held = route;
  });
  await star(ids[0]).click();
  await pressed(ids[0], false);
  for (let i = 0; i < 100 && held === null; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(held, 'the removal was sent');
  const added = page.waitForResponse((r) => new URL(r.url()).pathname === '/favorites' && r.request().method() === 'POST');
  await page.locator(`${ROW}[data-file-id="${ids[2]}"]`).hover();
  await star(ids[2]).click();
  assert.equal((await (await added).json()).success, true);
  await held.fulfill({
    status: 500,
    contentType: 'application/json',
    headers: { 'Access-Control-Allow-Origin': '*' },
    body: JSON.stringify({ success: false, error: 'refused by test' }),
  });
  await pressed(ids[0], true);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await star(ids[2]).getAttribute('aria-pressed'), 'true', 'the accepted star stays');

  // The page agrees with the sidecar: after a reload both are still favourites.
  await page.unroute(/\/favorites$/);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 30_000 });
  await pressed(ids[0], true);
  await pressed(ids[2], true);
  assert.deepEqual(errors.filter((e) => !/status of 500/.test(e)), []);
});
