// The application shell seen from the page: it loads, the bridge answers, a start-up fault is shown.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { invokeDirect, invokeInPage, saveScreenshot, withApp } from './lib/harness.mjs';

test('the page loads without errors and greet answers through the bridge', async (t) => {
  const run = await withApp(t);
  const { page, errors } = await run.open();

  assert.equal(await page.title(), 'Velmo Builder');
  await page.waitForFunction(() => document.getElementById('root')?.childElementCount > 0, null, { timeout: 10_000 });

  const greet = await invokeInPage(page, run.app, 'greet', { name: 'x' });
  assert.deepEqual(greet, { status: 200, body: 'Hello, x!' });

  // The page took the token out of its address and keeps working after a reload.
  assert.equal(new URL(page.url()).hash, '');
  await page.reload({ waitUntil: 'load' });
  assert.deepEqual(await invokeInPage(page, run.app, 'greet', { name: 'ünï' }), { status: 200, body: 'Hello, ünï!' });

  await saveScreenshot(page, 'shell-page-loaded');
  assert.deepEqual(errors, []);
});

test('an unknown command and a missing token are refused', async (t) => {
  const run = await withApp(t);
  const { page } = await run.open();
  const unknown = await invokeInPage(page, run.app, 'no_such_command', {});
  assert.equal(unknown.status, 404);
  const anonymous = await page.evaluate(async () => (await fetch('/ipc/greet', { method: 'POST', body: '{"name":"x"}' })).status);
  assert.equal(anonymous, 401);
});

test('program files that cannot be found are shown on screen as a start-up fault', async (t) => {
  // The application's own hook: it behaves as if its executable's folder could not be resolved.
  const run = await withApp(t, { env: { VELMO_TEST_NO_RESOURCES: '1' } });
  const { page } = await run.open();

  const fault = await invokeInPage(page, run.app, 'get_startup_fault', {});
  assert.equal(fault.status, 200);
  assert.equal(fault.body?.kind, 'resources_missing');

  await page.waitForFunction(
    () => document.body.innerText.includes('Velmo cannot find its own program files'),
    null,
    { timeout: 10_000 },
  );
  await saveScreenshot(page, 'shell-startup-fault');
});

test('a restart keeps the data folder, and SIGTERM ends the run cleanly', async (t) => {
  const run = await withApp(t);
  const first = run.app;
  const payload = JSON.stringify({ query: 'rain on tin roof', selection: [3, 5] });
  assert.deepEqual(await invokeDirect(first, 'persist_recovery_snapshot', { payload, gen: 1 }), {
    status: 200,
    body: true,
  });

  const second = await run.restart();
  assert.deepEqual(await first.exited, { code: 0, signal: null });
  assert.equal(second.dataHome, first.dataHome);
  assert.deepEqual(await invokeDirect(second, 'peek_recovery_file_snapshot', {}), { status: 200, body: payload });
});
