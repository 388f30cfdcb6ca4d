// Dragging a result row out of the window against `velmo --serve` with the stand-in: with neutral
// settings the back end's drag gets the library file itself; with a stored speed other than 1 the row
// is rendered first and the drag gets the rendered file.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

/** Presses on the row, moves far enough to start the webview's drag, and holds the button. */
async function pressAndDrag(page, row) {
  const box = await row.locator('.velmo-row-name').boundingBox();
  const x = box.x + 10;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 40, y + 10, { steps: 8 });
}

async function waitForCall(calls, name, from, timeout = 45_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const found = calls.slice(from).find((c) => c.name === name);
    if (found) return found;
    if (Date.now() > end) throw new Error(`no ${name} call within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('dragging a row out hands the library file, or the rendered file, to the back end drag', async (t) => {
  const demo = process.env.VELMO_STANDIN_DEMO_LIBRARY;
  if (!demo) {
    t.skip('no demo library (run through tests/e2e/run)');
    return;
  }
  const run = await withApp(t);
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  const calls = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith('/ipc/')) calls.push({ name: decodeURIComponent(u.pathname.slice(5)), args: JSON.parse(req.postData() ?? '{}'), req });
  });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const row = page.locator(ROW).first();
  const line = (await row.locator('.velmo-row-path').textContent()).trim();
  const libraryFile = path.join(path.dirname(demo), line);

  let from = calls.length;
  await pressAndDrag(page, row);
  const drag = await waitForCall(calls, 'drag_files', from);
  await page.mouse.up();
  assert.deepEqual(drag.args.paths, [libraryFile]);
  assert.equal(calls.slice(from).some((c) => c.name === 'render_region_wav_native'), false, 'neutral settings render nothing');

  // Stored only now: a normal start clears the stored speed while the page boots.
  await page.evaluate(() => localStorage.setItem('velmo-rate', '1.5'));
  from = calls.length;
  await pressAndDrag(page, row);
  const rendered = await waitForCall(calls, 'drag_files', from);
  await page.mouse.up();
  const render = calls.slice(from).find((c) => c.name === 'render_region_wav_native');
  assert.ok(render, 'the row was rendered before the drag');
  assert.equal(render.args.rate, 1.5);
  const renderedPath = JSON.parse((await (await render.req.response()).text()) || 'null');
  assert.match(renderedPath, /\.wav$/i);
  assert.deepEqual(rendered.args.paths, [renderedPath]);

  // The back end's drag ran on files that exist (it writes its outcome line once per drag, on its
  // own time: the line is awaited, not assumed after a fixed pause).
  const outcomes = () => (run.app.stderr().match(/\[drag\] DoDragDrop hr=0x[0-9A-F]+ effect=0x[0-9A-F]+ files=1/g) ?? []).length;
  for (const end = Date.now() + 10_000; outcomes() < 2 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
  assert.equal(outcomes(), 2);
  assert.deepEqual(errors, []);
});
