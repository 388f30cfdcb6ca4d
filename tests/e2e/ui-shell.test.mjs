// The page's skeleton against `velmo --serve` with the stand-in sidecar: boot to the main screen,
// the sidecar client's retry, the start-up fault screen, session restore and preferences across a
// restart.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { appWithoutResources, invokeDirect, invokeInPage, saveScreenshot, withApp } from './lib/harness.mjs';

const MAIN_TITLE = 'Velmo Search v1.0.0';

async function waitForText(page, text, timeout = 20_000) {
  await page.waitForFunction((t) => document.body.innerText.includes(t), text, { timeout });
}

/**
 * Skips the test while the back end does not serve `name` yet (its subsystem answers "not available
 * in this build" until it is wired).
 */
async function requireCommand(t, run, name, args = {}) {
  const answer = await invokeDirect(run.app, name, args);
  const text = JSON.stringify(answer.body);
  if (answer.status === 422 && /not available in this build/.test(text)) {
    t.skip(`${name} is not served by this build yet`);
    return null;
  }
  return answer;
}

/** The diagnostic records the page hands to the back end, read off its diag_ingest calls. */
function recordIngest(page) {
  const records = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/ipc/diag_ingest')) return;
    try {
      records.push(...(JSON.parse(req.postData() ?? '{}').records ?? []));
    } catch {
      /* not JSON */
    }
  });
  return records;
}

/** Console errors other than the browser's notes on commands the back end refused by design. */
const realErrors = (errors) => errors.filter((e) => !/status of 422/.test(e));

async function waitFor(predicate, timeout = 10_000, step = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, step));
  }
}

test('the page boots to the laid-out main screen with its bundled fonts', async (t) => {
  const run = await withApp(t);
  if (!(await requireCommand(t, run, 'get_sidecar_endpoint'))) return;
  const external = [];
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.hostname !== '127.0.0.1') external.push(req.url());
  });
  await waitForText(page, MAIN_TITLE);

  const layout = await page.evaluate(async () => {
    await document.fonts.ready;
    const header = document.querySelector('.velmo-app-header');
    const title = document.querySelector('.velmo-app-title');
    return {
      headerHeight: header?.getBoundingClientRect().height ?? 0,
      titleFont: title ? getComputedStyle(title).fontFamily : '',
      bodyFont: getComputedStyle(document.body).fontFamily,
      serif: document.fonts.check('24px "Instrument Serif"'),
      sans: document.fonts.check('14px "DM Sans"'),
      loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
      results: !!document.querySelector('.velmo-results-scroll'),
      sidebar: !!document.querySelector('[title="Drag to resize"]'),
      bg: getComputedStyle(document.body).backgroundColor,
    };
  });
  assert.ok(layout.headerHeight >= 85, `header height ${layout.headerHeight}`);
  assert.match(layout.titleFont, /Instrument Serif/);
  assert.match(layout.bodyFont, /DM Sans/);
  assert.ok(layout.loaded.some((f) => /Instrument Serif/.test(f)), `loaded fonts: ${layout.loaded}`);
  assert.ok(layout.loaded.some((f) => /DM Sans/.test(f)), `loaded fonts: ${layout.loaded}`);
  assert.ok(layout.results && layout.sidebar);
  assert.equal(layout.bg, 'rgb(12, 12, 14)');
  await saveScreenshot(page, 'ui-main-screen');
  // Each bundled family's licence is served beside its files.
  for (const family of ['dm-sans', 'instrument-serif', 'jetbrains-mono']) {
    const licence = await page.evaluate(async (f) => {
      const res = await fetch(`/fonts/${f}-OFL.txt`);
      return { status: res.status, text: await res.text() };
    }, family);
    assert.equal(licence.status, 200, `${family} licence`);
    assert.match(licence.text, /SIL Open Font License, Version 1\.1/);
  }
  assert.deepEqual(external, [], 'nothing is fetched from outside the machine');
  assert.deepEqual(realErrors(errors), []);
});

test('the sidecar client retries a refused connection, asking again for the endpoint', async (t) => {
  const run = await withApp(t);
  const endpoint = await requireCommand(t, run, 'get_sidecar_endpoint');
  if (!endpoint) return;
  const page = await run.browser.context.newPage();
  const records = recordIngest(page);
  const events = [];
  await page.route('**/ipc/get_sidecar_endpoint', async (route) => {
    events.push('endpoint');
    await route.continue();
  });
  // The sidecar's first library-status connection is refused, as by a sidecar that just died.
  let refused = false;
  await page.route(`http://127.0.0.1:${endpoint.body.port}/library/status*`, async (route) => {
    if (!refused) {
      refused = true;
      events.push('refused');
      await route.abort('connectionrefused');
      return;
    }
    events.push('status');
    await route.continue();
  });
  await page.goto(run.app.url);
  await waitForText(page, MAIN_TITLE);
  await waitFor(() => events.includes('status'), 10_000);
  const refusedAt = events.indexOf('refused');
  assert.ok(refusedAt >= 0, `events: ${events}`);
  assert.ok(events.indexOf('endpoint', refusedAt) > refusedAt, `the endpoint is asked again after the refusal: ${events}`);
  assert.ok(events.indexOf('status', refusedAt) > refusedAt, `the request is retried: ${events}`);
  const found = await waitFor(() => records.find((r) => r.event === 'sidecar.retry'), 5000);
  assert.ok(found, 'a sidecar.retry record was handed to the back end');
  assert.equal(found.level, 'WARN');
  assert.deepEqual(found.fields, { endpoint: '/library/status', attempt: 1 });
  await page.close();
});

// Each switch causes its own kind of fault, and the screen names that one.
for (const { cause, options, kind, summary } of [
  // The paths are still known without the files beside the executable: the search engine's start
  // fails (a missing-resources fault needs an executable path that cannot be found at all).
  { cause: 'no program files beside the executable', options: () => ({ exe: appWithoutResources() }), kind: 'sidecar_start_failed', summary: "Velmo's search engine did not start" },
  { cause: 'a search engine that exits as it starts', options: () => ({ env: { VELMO_STANDIN_EXIT_CODE: '3' } }), kind: 'sidecar_start_failed', summary: "Velmo's search engine did not start" },
]) {
  test(`${cause}: the start-up fault screen says so, and its restart asks the back end once`, async (t) => {
    const run = await withApp(t, options());
    const surfaced = await waitFor(async () => (await invokeDirect(run.app, 'get_startup_fault', {})).body?.kind, 30_000);
    assert.equal(surfaced, kind);
    const page = await run.browser.context.newPage();
    let relaunches = 0;
    // The relaunch itself is the back end's; here the page's side is under test, so the call is
    // answered in place (no second copy of the application is started).
    await page.route('**/ipc/relaunch_app', async (route) => {
      relaunches++;
      await route.fulfill({ status: 422, json: { error: 'relaunch refused by the test' } });
    });
    await page.goto(run.app.url);
    await waitForText(page, summary);
    assert.ok(!(await page.evaluate(() => document.body.innerText.includes('Velmo Search v1.0.0'))));
    const button = page.getByRole('button', { name: 'Restart Velmo' });
    await button.dblclick();
    await page.getByRole('button', { name: 'Restarting…' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Restarting…' }).isDisabled(), true);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(relaunches, 1);
    await saveScreenshot(page, `ui-startup-fault-${kind}`);
  });
}

test('a recovery snapshot is restored once after a restart, and a preference survives it', async (t) => {
  const run = await withApp(t);
  if (!(await requireCommand(t, run, 'get_sidecar_endpoint'))) return;
  const { page } = await run.open();
  await waitForText(page, MAIN_TITLE);

  // A preference, changed through the dialog.
  await page.getByRole('button', { name: 'Preferences' }).click();
  await page.getByRole('checkbox', { name: 'Fast preview mode (currently off)' }).click();
  await page.getByRole('checkbox', { name: 'Fast preview mode (currently on)' }).waitFor();
  await page.keyboard.press('Escape');

  // The snapshot a relaunch would leave behind, written through the back end.
  const snapshot = JSON.stringify({
    ts: Date.now(),
    reason: 'restart-velmo.engine_gone',
    sections: { app: { selectedFile: null, auditionedIds: [], mode: 'search', resultsScrollTop: 0 } },
  });
  const persisted = await invokeInPage(page, run.app, 'persist_recovery_snapshot', { payload: snapshot, gen: Date.now() });
  assert.deepEqual(persisted, { status: 200, body: true });
  await page.evaluate(() => localStorage.setItem('velmo-rate', '1.5'));

  // Same data folder, same port (so the page keeps its origin and its local storage).
  const port = run.app.port;
  await run.restart({ args: ['--port', String(port)] });
  // A new document (not a fragment change of the old one), with the new run's token.
  await page.goto('about:blank');
  await page.goto(run.app.url);
  await page.getByRole('status').filter({ hasText: 'Your session was restored' }).waitFor({ timeout: 20_000 });
  assert.equal(await page.evaluate(() => localStorage.getItem('velmo-rate')), '1.5', 'a restoring start keeps the speed');
  const peek = await invokeInPage(page, run.app, 'peek_recovery_file_snapshot', {});
  assert.deepEqual(peek, { status: 200, body: null }, 'the snapshot file is gone once restored');

  await page.getByRole('button', { name: 'Preferences' }).click();
  await page.getByRole('checkbox', { name: 'Fast preview mode (currently on)' }).waitFor();
  await page.keyboard.press('Escape');

  // A normal start: no snapshot, so the playback settings are cleared again.
  await page.reload();
  await waitForText(page, MAIN_TITLE);
  assert.equal(await page.evaluate(() => localStorage.getItem('velmo-rate')), null);
  assert.equal(await page.evaluate(() => localStorage.getItem('velmo-fast-preview')), 'true');
});
