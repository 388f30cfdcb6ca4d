// The library panel's operations against `velmo --serve` with the stand-in: stopping a scan, turning
// a library off and on during a search, exclusions that follow a library moved or removed, and an
// offline library's warning ignored for the session, permanently, then brought online.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeTempDir, withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

function demoLibrary(t) {
  const demo = process.env.VELMO_STANDIN_DEMO_LIBRARY;
  if (!demo) t.skip('no demo library (run through tests/e2e/run)');
  return demo;
}

/** An app whose first library is a private copy of the demo library named `name`. */
async function appWithOwnLibrary(t, { name = 'Foley', env = {} } = {}) {
  const demo = demoLibrary(t);
  if (!demo) return null;
  const dir = makeTempDir('velmo-e2e-panel-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const root = path.join(dir, name);
  fs.cpSync(demo, root, { recursive: true });
  const run = await withApp(t, { env: { VELMO_STANDIN_DEMO_LIBRARY: root, ...env } });
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.locator('.velmo-app-header').waitFor({ timeout: 60_000 });
  return { run, page, errors, dir, root };
}

/** The bodies of the page's requests to `pathname` (the query of a GET, the JSON of a POST). */
function requestsTo(page, pathname) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname !== pathname) return;
    seen.push(req.method() === 'POST' ? JSON.parse(req.postData() ?? '{}') : Object.fromEntries(url.searchParams));
  });
  return seen;
}

async function openPanel(page) {
  await page.locator('.velmo-library-trigger').click();
  const panel = page.getByRole('dialog', { name: 'Libraries' });
  await panel.waitFor();
  return panel;
}

const rowTexts = (page) => page.$$eval(ROW, (rows) => rows.map((r) => r.textContent ?? ''));

/** How many results the listed answer holds: the list draws only the rows around the view, and a
 * new answer's first frame only those in it, so the rows in the document are no count. */
const listedCount = async (page) => Number(await page.locator('.velmo-results-list').getAttribute('data-row-count'));

/** Waits until the listed rows' texts pass `check` (polled from here: the page allows no eval). */
async function waitForRows(page, check, arg) {
  const until = Date.now() + 20_000;
  let rows = [];
  while (Date.now() < until) {
    rows = await rowTexts(page);
    if (check(rows, arg)) return rows;
    await page.waitForTimeout(100);
  }
  assert.fail(`the rows never matched: ${JSON.stringify(rows.slice(0, 5))} (${rows.length} rows)`);
}

/** Adds a library through the panel's path field and waits for its scan to end. */
async function addLibrary(page, root) {
  const panel = await openPanel(page);
  await panel.getByRole('textbox', { name: 'Library path' }).fill(root);
  await panel.getByRole('button', { name: 'Add & Index' }).click();
  await panel.getByText(path.basename(root), { exact: true }).waitFor({ timeout: 20_000 });
  await panel.getByRole('button', { name: /^Reindex/ }).waitFor({ timeout: 30_000 });
  await page.keyboard.press('Escape');
}

async function excludeFolder(page, root, folder) {
  const row = page.locator(`[data-tree-kind="folder"][data-tree-root="${root}"][data-tree-folder="${folder}/"]`);
  await row.waitFor({ timeout: 20_000 });
  await row.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Exclude from search' }).click();
}

test('Stop Index shows the stop and never reports the cut-short scan as up to date', async (t) => {
  // 40 files at 400 ms each: the scan runs for about 16 s unless stopped.
  const env = await appWithOwnLibrary(t, { env: { VELMO_STANDIN_INGEST_DELAY_MS: '400' } });
  if (!env) return;
  const { page, errors } = env;
  await page.evaluate(() => {
    window.__upToDate = false;
    new MutationObserver(() => {
      if (document.querySelector('[data-testid="status-bar"]')?.textContent?.includes('All files up to date')) window.__upToDate = true;
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  const bar = page.getByTestId('status-bar');
  const panel = await openPanel(page);
  const stops = requestsTo(page, '/library/stop');
  await panel.getByRole('button', { name: 'Stop Index' }).click();
  await panel.getByRole('button', { name: 'Stopping…' }).waitFor();
  await bar.getByText('Stopping after current batch').waitFor({ timeout: 2_000 });
  assert.equal(stops.length, 1);
  // The scan ends: the panel offers Reindex again, and the bar never claims everything is indexed.
  await panel.getByRole('button', { name: /^Reindex/ }).waitFor({ timeout: 10_000 });
  await bar.getByText('Stopping after current batch').waitFor({ state: 'detached', timeout: 5_000 });
  await page.waitForTimeout(1_500);
  assert.equal(await page.evaluate(() => window.__upToDate), false, '"All files up to date" after a stopped scan');
  const count = Number((await panel.getByText(/ files indexed$/).textContent()).replace(/\D/g, ''));
  assert.ok(count < 40, `the stopped scan indexed ${count} of 40 files`);

  // A scan that goes through ends with the notice.
  await panel.getByRole('button', { name: /^Reindex/ }).click();
  await bar.getByText('All files up to date').waitFor({ timeout: 40_000 });
  assert.deepEqual(errors, []);
});

test('disabling and enabling a library during a search re-lists the search and drops its exclusions', async (t) => {
  const env = await appWithOwnLibrary(t);
  if (!env) return;
  const { page, errors, dir, root } = env;
  const second = path.join(dir, 'Ambience');
  fs.cpSync(path.join(root, 'Drones'), path.join(second, 'Drones'), { recursive: true });
  await addLibrary(page, second);
  await page.waitForSelector(ROW, { timeout: 30_000 });
  await excludeFolder(page, root, 'Impacts');
  const chip = page.locator('.velmo-chip-excluded');
  await chip.getByText('-Foley › Impacts').waitFor();

  const searches = requestsTo(page, '/search/text');
  const browses = requestsTo(page, '/library/browse');
  await page.getByRole('textbox', { name: 'Search' }).fill('drone');
  await waitForRows(page, (rows) => rows.length > 0 && rows.every((r) => /drone/i.test(r)) && rows.some((r) => r.includes('Ambience')));
  const found = await listedCount(page);

  const panel = await openPanel(page);
  const row = panel.locator('.velmo-library-row').filter({ hasText: 'Foley' });
  const before = searches.length;
  await row.hover();
  await row.getByRole('button', { name: 'Disable' }).click();
  await row.getByText('disabled', { exact: true }).waitFor({ timeout: 10_000 });
  // The search is asked again, without the library's exclusion, and only the other library answers.
  await waitForRows(page, (rows) => rows.length > 0 && rows.every((r) => /drone/i.test(r) && r.includes('Ambience')));
  assert.ok(searches.length > before, 'the search was listed again');
  assert.equal(JSON.stringify(searches.at(-1)).includes('Impacts'), false, 'the disabled library kept its exclusion');
  assert.equal(await chip.count(), 0);
  assert.equal(await page.getByRole('textbox', { name: 'Search' }).inputValue(), 'drone');

  await row.getByRole('button', { name: 'Enable' }).click();
  await row.getByText('disabled', { exact: true }).waitFor({ state: 'detached', timeout: 10_000 });
  await waitForRows(page, (rows) => rows.length > 0 && rows.every((r) => /drone/i.test(r)));
  for (const until = Date.now() + 20_000; (await listedCount(page)) !== found && Date.now() < until; ) await page.waitForTimeout(100);
  assert.equal(await listedCount(page), found, 'the enabled library answers the search again');
  assert.equal(browses.filter((b) => !b.offset || b.offset === '0').length, 0, 'no browse replaced the search');
  // Typing on goes on searching.
  await page.getByRole('textbox', { name: 'Search' }).fill('drone low');
  await waitForRows(page, (rows) => rows.every((r) => /drone|low/i.test(r)));
  assert.deepEqual(errors, []);
});

test('exclusions follow a relocated library, and a removed library takes its exclusions along', async (t) => {
  const env = await appWithOwnLibrary(t);
  if (!env) return;
  const { page, errors, dir, root } = env;
  const second = path.join(dir, 'Ambience');
  fs.cpSync(path.join(root, 'Drones'), path.join(second, 'Drones'), { recursive: true });
  await addLibrary(page, second);
  await excludeFolder(page, root, 'Whooshes');
  await excludeFolder(page, second, 'Drones');
  const chips = page.locator('.velmo-chip-excluded');
  await chips.getByText('-Foley › Whooshes').waitFor();
  await chips.getByText('-Ambience › Drones').waitFor();

  // The first library moves away and is located in its new folder.
  const moved = path.join(dir, 'Foley-moved');
  fs.renameSync(root, moved);
  await page.locator('.velmo-offline-warning').waitFor({ timeout: 30_000 });
  page.on('dialog', (d) => d.accept(moved));
  const browses = requestsTo(page, '/library/browse');
  await page.locator('.velmo-offline-warning').getByRole('button', { name: 'Locate…' }).click();
  await page.locator('.velmo-offline-warning').waitFor({ state: 'detached', timeout: 20_000 });
  await chips.getByText('-Foley-moved › Whooshes').waitFor({ timeout: 10_000 });
  await waitForRows(page, (rows) => rows.length > 0 && rows.some((r) => r.includes('Foley-moved')) && !rows.some((r) => r.includes('/Whooshes/') || r.includes('Whooshes/')));
  assert.ok(
    browses.some((b) => JSON.stringify(b).includes(JSON.stringify(moved).slice(1, -1)) && JSON.stringify(b).includes('Whooshes')),
    'the browse sends the exclusion under the new root',
  );
  assert.equal(await chips.getByText('-Foley › Whooshes').count(), 0);

  // The second library is removed: its chip goes with it.
  const panel = await openPanel(page);
  const row = panel.locator('.velmo-library-row').filter({ hasText: 'Ambience' });
  await row.getByRole('button', { name: 'Remove library' }).click();
  await row.getByRole('button', { name: 'Yes' }).click();
  await panel.waitFor({ state: 'detached', timeout: 20_000 });
  await chips.getByText('-Ambience › Drones').waitFor({ state: 'detached', timeout: 10_000 });
  assert.deepEqual(await chips.allTextContents(), ['-Foley-moved › Whooshes']);
  assert.deepEqual(errors, []);
});

test('an offline library is ignored for the session, then permanently, and brought online from the panel', async (t) => {
  const env = await appWithOwnLibrary(t);
  if (!env) return;
  const { page, errors, dir, root } = env;
  fs.renameSync(root, path.join(dir, 'elsewhere'));
  const warning = page.locator('.velmo-offline-warning');
  await page.reload({ waitUntil: 'domcontentloaded' });
  await warning.waitFor({ timeout: 30_000 });

  // For this session: the warning goes, and comes back after a reload.
  await warning.getByRole('button', { name: 'Ignore' }).click();
  await page.getByRole('menuitem', { name: /For this session/ }).click();
  await warning.waitFor({ state: 'detached' });
  await page.reload({ waitUntil: 'domcontentloaded' });
  await warning.waitFor({ timeout: 30_000 });

  // Permanently: the sidecar keeps it; a reload shows no warning and the panel offers Bring online.
  const ignores = requestsTo(page, '/library/ignore');
  await warning.getByRole('button', { name: 'Ignore' }).click();
  await page.getByRole('menuitem', { name: /Permanently/ }).click();
  await warning.waitFor({ state: 'detached', timeout: 10_000 });
  assert.deepEqual(ignores, [{ path: root, ignored: true }]);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.locator('.velmo-app-header').waitFor({ timeout: 30_000 });
  await page.waitForTimeout(1_000);
  assert.equal(await warning.count(), 0);
  const panel = await openPanel(page);
  await panel.getByText('offline · ignored').waitFor();
  await panel.getByRole('button', { name: 'Bring online' }).click();
  await panel.getByText('offline', { exact: true }).waitFor({ timeout: 10_000 });
  assert.deepEqual(ignores.at(-1), { path: root, ignored: false });
  await page.keyboard.press('Escape');
  await warning.waitFor({ timeout: 10_000 });
  assert.deepEqual(errors, []);
});
