// Relocating an offline library against `velmo --serve` with the stand-in: the library's folder is
// moved away while the app runs; the sidebar warns, "Locate…" points the library at its new folder
// (through the text prompt, as the page runs without a file dialog here), the relocated notice tells
// of changed timestamps and "Refresh fingerprints" re-reads them. The library panel's "Locate…" offers
// "Use that folder anyway" when the sidecar refuses a folder that does not look like the library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeTempDir, withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

/**
 * An app whose only library is a private copy of the demo library; `moved` is where it goes later.
 * Null, with the test skipped, when there is no demo library.
 */
async function appWithOwnLibrary(t) {
  const demo = process.env.VELMO_STANDIN_DEMO_LIBRARY;
  if (!demo) {
    t.skip('no demo library (run through tests/e2e/run)');
    return null;
  }
  const dir = makeTempDir('velmo-e2e-relocate-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const original = path.join(dir, 'Foley');
  fs.cpSync(demo, original, { recursive: true });
  const run = await withApp(t, { env: { VELMO_STANDIN_DEMO_LIBRARY: original } });
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  return { run, page, errors, dir, original, moved: path.join(dir, 'Foley-moved') };
}

function wavFiles(dir) {
  return fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).filter((f) => /\.wav$/i.test(f));
}

function bodiesOf(page, pathname) {
  const bodies = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === pathname && req.method() === 'POST') bodies.push(JSON.parse(req.postData() ?? '{}'));
  });
  return bodies;
}

test('an offline library is located from its sidebar warning and its fingerprints are refreshed', async (t) => {
  const env = await appWithOwnLibrary(t);
  if (!env) return;
  const { page, errors, original, moved } = env;
  fs.renameSync(original, moved);
  // Every file looks changed in its new place: the same files, touched.
  const later = new Date(Date.now() + 3_600_000);
  for (const f of wavFiles(moved)) fs.utimesSync(f, later, later);
  await page.reload({ waitUntil: 'domcontentloaded' });

  const warning = page.locator('.velmo-offline-warning');
  await warning.getByText('Not found:').waitFor({ timeout: 30_000 });
  assert.equal(await warning.getByText('Foley', { exact: true }).getAttribute('title'), original);

  const remaps = bodiesOf(page, '/library/remap');
  const prompts = [];
  page.on('dialog', async (d) => {
    prompts.push(d.message());
    await d.accept(moved);
  });
  // Focused buttons keep their own keys: Space presses "Locate…", Enter "Refresh fingerprints".
  await warning.getByRole('button', { name: 'Locate…' }).focus();
  await page.keyboard.press('Space');
  const notice = page.locator('.velmo-relocated-notice');
  await notice.waitFor({ timeout: 20_000 });
  assert.deepEqual(prompts, ["Enter the library's new folder path:"]);
  assert.deepEqual(remaps, [{ old_root: original, new_root: moved, force: false }]);
  await warning.waitFor({ state: 'detached', timeout: 10_000 });
  const text = await notice.textContent();
  const m = /(\d+) of (\d+) checked files have changed timestamps\. If these are the same files, refresh their fingerprints now - otherwise the next re-scan re-analyzes the whole library\./.exec(text);
  assert.ok(m, text);
  assert.ok(Number(m[1]) > 0 && Number(m[1]) <= Number(m[2]));

  const rehash = page.waitForResponse((r) => new URL(r.url()).pathname === '/library/rehash');
  await notice.getByRole('button', { name: 'Refresh fingerprints' }).focus();
  await page.keyboard.press('Enter');
  const answer = await (await rehash).json();
  assert.equal(answer.success, true);
  assert.equal(answer.data.path, moved);
  assert.ok(answer.data.refreshed > 0, 'the changed fingerprints were re-read');
  await notice.waitFor({ state: 'detached', timeout: 10_000 });
  // The library's files play from the new folder: the listing shows rows again.
  await page.waitForSelector(ROW, { timeout: 30_000 });
  assert.deepEqual(errors, []);
});

test('the library panel locates an offline library, and a refused folder can be used anyway', async (t) => {
  const env = await appWithOwnLibrary(t);
  if (!env) return;
  const { page, dir, original, moved } = env;
  fs.renameSync(original, moved);
  const unrelated = path.join(dir, 'Empty');
  fs.mkdirSync(unrelated);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.locator('.velmo-offline-warning').waitFor({ timeout: 30_000 });

  await page.locator('.velmo-library-trigger').click();
  const panel = page.getByRole('dialog', { name: 'Libraries' });
  await panel.getByText('offline', { exact: true }).waitFor();
  const remaps = bodiesOf(page, '/library/remap');
  page.on('dialog', (d) => d.accept(unrelated));
  await panel.getByRole('button', { name: 'Locate…' }).click();
  const refusal = panel.locator('.velmo-locate-message');
  await refusal.getByText(/doesn't look like/).waitFor({ timeout: 20_000 });
  assert.deepEqual(remaps, [{ old_root: original, new_root: unrelated, force: false }]);

  await refusal.getByRole('button', { name: 'Use that folder anyway' }).click();
  await page.locator('.velmo-offline-warning').waitFor({ state: 'detached', timeout: 20_000 });
  assert.deepEqual(remaps.at(-1), { old_root: original, new_root: unrelated, force: true });
  assert.equal(await refusal.count(), 0);
});
