// The page's skeleton against `velmo --serve` with the stand-in sidecar: boot to the main screen,
// the sidecar client's retry, the start-up fault screen, session restore and preferences across a
// restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { appWithoutResources, invokeInPage, saveScreenshot, withApp } from './lib/harness.mjs';

const MAIN_TITLE = 'Velmo Search v1.0.0';

async function waitForText(page, text, timeout = 20_000) {
  await page.waitForFunction((t) => document.body.innerText.includes(t), text, { timeout });
}

/** The page's diagnostic records as the back end wrote them into the web log. */
function webLogRecords(app) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(p);
      else if (entry.name.startsWith('velmo-web.log')) {
        for (const line of fs.readFileSync(p, 'utf8').split('\n')) {
          if (!line.trim()) continue;
          try {
            found.push(JSON.parse(line));
          } catch {
            /* a partial line */
          }
        }
      }
    }
  };
  walk(app.dataHome);
  return found;
}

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
  assert.deepEqual(external, [], 'nothing is fetched from outside the machine');
  assert.deepEqual(
    errors.filter((e) => !/not available in this build/.test(e)),
    [],
  );
});

test('the sidecar client retries when the first endpoint it is given is dead', async (t) => {
  const run = await withApp(t);
  const browserPage = await run.browser.context.newPage();
  let endpointCalls = 0;
  // The first answer names a port nothing listens on; later answers are the real ones.
  await browserPage.route('**/ipc/get_sidecar_endpoint', async (route) => {
    endpointCalls++;
    const response = await route.fetch();
    const body = await response.json();
    if (endpointCalls === 1) body.port = 9; // discard port: connection refused
    await route.fulfill({ response, json: body });
  });
  await browserPage.goto(run.app.url);
  await waitForText(browserPage, MAIN_TITLE);
  assert.ok(endpointCalls >= 2, `endpoint asked ${endpointCalls} times`);
  const retries = await waitFor(() => webLogRecords(run.app).filter((r) => r.event === 'sidecar.retry'), 10_000);
  assert.ok(retries.length >= 1, 'a sidecar.retry record reached the web log');
  assert.equal(retries[0].fields?.attempt, 1);
  assert.match(String(retries[0].fields?.endpoint), /^\/[a-z]/);
  await browserPage.close();
});

test('a start-up fault shows its screen, and its restart asks the back end once', async (t) => {
  const run = await withApp(t, { exe: appWithoutResources() });
  const page = await run.browser.context.newPage();
  let relaunches = 0;
  // The relaunch itself is the back end's; here the page's side is under test, so the call is
  // answered in place (no second copy of the application is started).
  await page.route('**/ipc/relaunch_app', async (route) => {
    relaunches++;
    await route.fulfill({ status: 422, json: { error: 'relaunch refused by the test' } });
  });
  await page.goto(run.app.url);
  await waitForText(page, 'Velmo cannot find its own program files');
  assert.ok(!(await page.evaluate(() => document.body.innerText.includes('Velmo Search v1.0.0'))));
  const button = page.getByRole('button', { name: 'Restart Velmo' });
  await button.dblclick();
  await page.getByRole('button', { name: 'Restarting…' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Restarting…' }).isDisabled(), true);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(relaunches, 1);
  await saveScreenshot(page, 'ui-startup-fault');
  await page.close();
});

test('a recovery snapshot is restored once after a restart, and a preference survives it', async (t) => {
  const run = await withApp(t);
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
