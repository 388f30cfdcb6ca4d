// Copying a result against `velmo --serve` with the stand-in: with a stored speed other than 1 the
// row's copy renders the file first and puts the rendered path on the clipboard.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { invokeDirect, withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

test('a row copy with a speed other than 1 renders, then copies the rendered path', async (t) => {
  const run = await withApp(t);
  for (const name of ['copy_files_to_clipboard', 'render_region_wav_native']) {
    const answer = await invokeDirect(run.app, name, name === 'copy_files_to_clipboard' ? { paths: [] } : {});
    if (/not available in this build/.test(JSON.stringify(answer.body))) {
      t.skip(`${name} is not served by this build yet`);
      return;
    }
  }
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.evaluate(() => localStorage.setItem('velmo-rate', '1.5'));
  const calls = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith('/ipc/')) calls.push({ name: u.pathname.slice(5), args: JSON.parse(req.postData() ?? '{}'), req });
  });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const row = page.locator(ROW).first();
  await row.hover();
  await row.locator('.velmo-row-copy').click();
  await page.waitForFunction(() => true);
  const end = Date.now() + 15_000;
  while (Date.now() < end && !calls.some((c) => c.name === 'copy_files_to_clipboard' && c.args.paths?.length)) await new Promise((r) => setTimeout(r, 50));
  const render = calls.find((c) => c.name === 'render_region_wav_native');
  assert.ok(render, 'the file was rendered');
  assert.equal(render.args.rate, 1.5);
  const rendered = JSON.parse((await (await render.req.response()).text()) || 'null');
  const copy = calls.find((c) => c.name === 'copy_files_to_clipboard' && c.args.paths?.length);
  assert.ok(copy, 'the clipboard copy was sent');
  assert.deepEqual(copy.args.paths, [rendered]);
  assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
});
