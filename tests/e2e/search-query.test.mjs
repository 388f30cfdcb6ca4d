// The search road of the page against `velmo --serve`, the stand-in sidecar and the demo library:
// typing, the blend shortcuts, property filters, search-within locks and back/forward.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

async function waitFor(predicate, timeout = 15_000, step = 50) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, step));
  }
}

/** Every request the page sends to the sidecar's listing routes, with its parsed body. */
function listingRequests(page) {
  const seen = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!/^\/(search\/|library\/browse)/.test(u.pathname)) return;
    let body = null;
    try {
      body = JSON.parse(req.postData() ?? 'null');
    } catch {
      body = req.postData();
    }
    seen.push({ method: req.method(), path: u.pathname, params: Object.fromEntries(u.searchParams), body });
  });
  return seen;
}

async function openMain(t, options = {}) {
  // These tests count the searches the page sends, so the stand-in's model is ready from the start:
  // a page that boots within its warm-up would see "model_loading" and send its first search again.
  const run = await withApp(t, { ...options, env: { VELMO_STANDIN_WARMUP_MS: '0', ...options.env } });
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  const requests = listingRequests(page);
  await page.waitForSelector(ROW, { timeout: 60_000 });
  return { run, page, errors, requests };
}

/** The best-ranked row names the word (sonic matches may follow it). */
async function firstRowMatches(page, word) {
  await page.waitForFunction(
    (w) => document.querySelector('.velmo-row-name')?.textContent.toLowerCase().includes(w),
    word,
    { timeout: 15_000 },
  );
}

const texts = (requests) => requests.filter((r) => r.path === '/search/text');

async function typeQuery(page, text) {
  const input = page.locator('input.velmo-search-input');
  // Select what the box holds so the first key replaces it (emptying the box would browse first).
  await input.click({ clickCount: 3 });
  await input.pressSequentially(text, { delay: 20 });
}

async function search(page, requests, text) {
  const before = texts(requests).length;
  await typeQuery(page, text);
  await waitFor(() => texts(requests).length > before && texts(requests).at(-1).body.query === text);
  await firstRowMatches(page, text);
}

test('typing a word sends one search of the route shape and lists its results', async (t) => {
  const { page, requests, errors } = await openMain(t);
  await typeQuery(page, 'whoosh');
  await firstRowMatches(page, 'whoosh');
  await new Promise((r) => setTimeout(r, 600));
  const sent = texts(requests);
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.equal(sent[0].method, 'POST');
  assert.deepEqual(sent[0].body, { query: 'whoosh', top_k: 50, mode: 'hybrid', alpha: 0.6 });
  assert.deepEqual(Object.keys(sent[0].body), ['query', 'top_k', 'mode', 'alpha']);
  const rows = await page.locator(ROW).count();
  assert.ok(rows > 0);
  const badge = await page.locator(`${ROW} .velmo-badge[role="img"]`).first().getAttribute('aria-label');
  assert.match(badge ?? '', /result$/);
  assert.deepEqual(errors, []);
});

test('the blend shortcuts change the mode and the blend of the next search', async (t) => {
  const { page, requests } = await openMain(t);
  await search(page, requests, 'drone');
  await page.locator('.velmo-app-title').click();
  for (const [key, mode, alpha, pct] of [
    ['Control+1', 'metadata', 0, '0%'],
    ['Control+3', 'semantic', 1, '100%'],
    ['Control+2', 'hybrid', 0.6, '60%'],
  ]) {
    const before = texts(requests).length;
    await page.keyboard.press(key);
    const got = await waitFor(() => texts(requests).length > before && texts(requests).at(-1));
    assert.ok(got, `no search after ${key}`);
    assert.equal(got.body.mode, mode);
    assert.equal(got.body.alpha, alpha);
    assert.equal(await page.locator('.velmo-mode-pct').textContent(), pct);
  }
});

test('a property filter sends its wire form and shows its chip; an invalid one shows its message and sends nothing', async (t) => {
  const { page, requests } = await openMain(t);
  await search(page, requests, 'impact');
  await page.locator('.velmo-filters-btn').click();
  const min = page.getByLabel('Minimum sample rate in kHz');
  const before = texts(requests).length;
  await min.fill('44.1');
  await min.press('Enter');
  const sent = await waitFor(() => texts(requests).length > before && texts(requests).at(-1));
  assert.ok(sent, 'no search after the filter');
  assert.deepEqual(sent.body.filters, { sample_rate_min: 44100 });
  await page.locator('.velmo-chip-filter', { hasText: '≥ 44.1 kHz' }).waitFor();
  assert.match(await page.locator('.velmo-filters-btn').textContent(), /1$/);

  const max = page.getByLabel('Maximum sample rate in kHz');
  const beforeMax = texts(requests).length;
  await max.fill('48');
  await max.press('Enter');
  await waitFor(() => texts(requests).length > beforeMax);
  assert.deepEqual(texts(requests).at(-1).body.filters, { sample_rate_min: 44100, sample_rate_max: 48000 });
  await page.locator('.velmo-chip-filter', { hasText: '44.1–48 kHz' }).waitFor();

  const count = requests.length;
  await min.fill('96');
  await min.press('Enter');
  await page.getByText('Min sample rate exceeds max').waitFor();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(requests.length, count);
  await page.locator('.velmo-chip-filter', { hasText: '44.1–48 kHz' }).waitFor();

  // Removing the chip lifts the filter again.
  await page.getByRole('button', { name: 'Done' }).click();
  const beforeLift = texts(requests).length;
  await page.getByRole('button', { name: 'Remove 44.1–48 kHz filter' }).click();
  const lifted = await waitFor(() => texts(requests).length > beforeLift && texts(requests).at(-1));
  assert.equal(lifted.body.filters, undefined);
});

test('a lock pushes a Within layer and the next search runs within its ids', async (t) => {
  const { page, requests } = await openMain(t);
  await search(page, requests, 'whoosh');
  const shown = await page.locator(ROW).count();
  await page.getByRole('button', { name: 'Lock results' }).click();
  const ids = await waitFor(() => texts(requests).find((r) => r.body.ids_only === true));
  assert.ok(ids, 'no ids-only request');
  assert.equal(ids.body.top_k, 10000);
  assert.equal(ids.body.shuffle, undefined);
  const chip = page.locator('.velmo-chip-within');
  await chip.waitFor();
  assert.match(await chip.textContent(), /^Within\s*whoosh/);
  const within = await waitFor(() => texts(requests).find((r) => Array.isArray(r.body.within_file_ids)));
  assert.ok(within, 'no search within the lock');
  assert.equal(within.body.within_file_ids.length, shown);
  assert.deepEqual(within.body.within_context, ['whoosh']);

  // A new word searches within the locked set.
  await typeQuery(page, 'fire');
  const narrowed = await waitFor(() => texts(requests).find((r) => r.body.query === 'fire'));
  assert.equal(narrowed.body.within_file_ids.length, shown);
  await page.waitForFunction(() => document.querySelectorAll('.velmo-result-row').length === 1, null, { timeout: 15_000 });
});

test('back and forward restore earlier searches', async (t) => {
  const { page, requests } = await openMain(t);
  await search(page, requests, 'whoosh');
  await search(page, requests, 'drone');
  const input = page.locator('input.velmo-search-input');
  await page.getByRole('button', { name: 'Back to previous search' }).click();
  await waitFor(async () => (await input.inputValue()) === 'whoosh');
  assert.equal(await input.inputValue(), 'whoosh');
  await firstRowMatches(page, 'whoosh');
  await page.getByRole('button', { name: 'Forward to next search' }).click();
  await waitFor(async () => (await input.inputValue()) === 'drone');
  assert.equal(await input.inputValue(), 'drone');
  await firstRowMatches(page, 'drone');
  // Back twice more reaches the browse listing.
  await page.keyboard.press('Control+[');
  await page.keyboard.press('Control+[');
  await waitFor(async () => (await input.inputValue()) === '');
  await page.waitForFunction(() => !document.body.innerText.includes('Clear search'));
  assert.equal(requests.at(-1).path, '/library/browse');
});

test('a search refused while the model loads keeps its spinner and is retried', async (t) => {
  const { page, requests } = await openMain(t, { env: { VELMO_STANDIN_MODEL_LOADING_COUNT: '1' } });
  await typeQuery(page, 'whoosh');
  await waitFor(() => texts(requests).length === 1);
  await page.locator('[aria-label="Searching"]').waitFor();
  await firstRowMatches(page, 'whoosh');
  const sent = texts(requests);
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1].body, sent[0].body);
  assert.equal(await page.locator('.velmo-search-error').count(), 0);
});

test('the same blend again, by shortcut or typed percentage, sends no search', async (t) => {
  const { page, requests } = await openMain(t);
  await search(page, requests, 'drone');
  await page.locator('.velmo-app-title').click();
  const before = texts(requests).length;
  await page.keyboard.press('Control+1');
  assert.ok(await waitFor(() => texts(requests).length === before + 1), 'Ctrl+1 changed the blend and searched');
  await page.keyboard.press('Control+1');
  await page.locator('.velmo-mode-pct').click();
  const field = page.getByLabel('Sonic weight in percent');
  await field.waitFor();
  await page.keyboard.type('0');
  await field.press('Enter');
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(texts(requests).length, before + 1, JSON.stringify(texts(requests).slice(before)));
});

test('Escape while a lock asks for its ids leaves no layer behind', async (t) => {
  const { page, requests } = await openMain(t);
  await search(page, requests, 'whoosh');
  let held = null;
  await page.route(/\/search\/text$/, (route) => {
    const body = JSON.parse(route.request().postData() ?? '{}');
    if (body.ids_only) held = route;
    else route.continue();
  });
  await page.getByRole('button', { name: 'Lock results' }).click();
  assert.ok(await waitFor(() => held !== null), 'the ids request went out');
  await page.locator('.velmo-app-title').click();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.body.innerText.includes('Clear search'), null, { timeout: 10_000 });
  await held.continue();
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(await page.locator('.velmo-chip-within').count(), 0);
  await typeQuery(page, 'fire');
  const next = await waitFor(() => texts(requests).find((r) => r.body.query === 'fire'));
  assert.ok(next, 'the next search went out');
  assert.equal(next.body.within_file_ids, undefined);
});

test('the search bar highlights NOT terms, shows its error clear of the controls and its slider in the page colours', async (t) => {
  const { page } = await openMain(t);
  await page.route(/\/search\/text$/, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'Access-Control-Allow-Origin': '*' },
      body: JSON.stringify({ success: false, error: 'index busy' }),
    }),
  );
  await typeQuery(page, 'rain NOT glass');
  await page.locator('mark.velmo-not-term', { hasText: 'glass' }).waitFor();
  await page.locator('.velmo-search-error').waitFor({ timeout: 10_000 });
  const look = await page.evaluate(() => {
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const error = rect('.velmo-search-error');
    const slider = document.querySelector('.velmo-mode-slider');
    const mark = getComputedStyle(document.querySelector('mark.velmo-not-term'));
    return {
      error: document.querySelector('.velmo-search-error').textContent,
      overControls: overlaps(error, rect('.velmo-search-controls')),
      overLabel: overlaps(error, rect('.velmo-ctl-label')),
      appearance: getComputedStyle(slider).appearance,
      track: getComputedStyle(slider).backgroundImage,
      markColour: mark.color,
    };
  });
  assert.equal(look.error, 'Error: index busy');
  assert.equal(look.overControls, false);
  assert.equal(look.overLabel, false);
  assert.equal(look.appearance, 'none');
  assert.match(look.track, /rgb\(42, 157, 184\)/);
  assert.equal(look.markColour, 'rgb(212, 113, 58)');
});

test('a typed percentage replaces the shown one, and a bound typed before a press outside is kept', async (t) => {
  const { page, requests } = await openMain(t);
  // While browsing, "Results:" already shows the count the first search will ask for.
  const limit = page.getByRole('button', { name: 'Result count' });
  assert.match((await limit.textContent()).trim(), /^\d+$/);
  assert.equal(await limit.isDisabled(), true);
  await search(page, requests, 'drone');
  // The editor opens on 60 % with its text selected: typing 15 as a user does gives 15 %, not 6015.
  await page.locator('.velmo-mode-pct').click();
  const before = texts(requests).length;
  await page.keyboard.type('15');
  await page.keyboard.press('Enter');
  const sent = await waitFor(() => texts(requests).length > before && texts(requests).at(-1));
  assert.ok(sent, 'no search after the typed percentage');
  assert.equal(await page.locator('.velmo-mode-pct').textContent(), '15%');

  // A bound typed into the filter panel, then a press outside it: the bound is committed.
  await page.locator('.velmo-filters-btn').click();
  const beforeFilter = texts(requests).length;
  await page.getByLabel('Minimum sample rate in kHz').click();
  await page.keyboard.type('44.1');
  await page.locator('.velmo-app-title').click();
  const filtered = await waitFor(() => texts(requests).length > beforeFilter && texts(requests).at(-1));
  assert.ok(filtered, 'no search after the press outside');
  assert.deepEqual(filtered.body.filters, { sample_rate_min: 44100 });
  await page.locator('.velmo-chip-filter', { hasText: '≥ 44.1 kHz' }).waitFor();
  assert.equal(await page.getByLabel('Minimum sample rate in kHz').count(), 0, 'the panel closed');

  // A bound that is refused keeps the panel open with its message.
  await page.locator('.velmo-filters-btn').click();
  const max = page.getByLabel('Maximum sample rate in kHz');
  await max.click();
  await page.keyboard.type('22');
  await page.locator('.velmo-app-title').click();
  await page.getByText('Min sample rate exceeds max').waitFor();
  assert.equal(await max.count(), 1);
});
