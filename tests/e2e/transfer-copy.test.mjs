// Copying a result against `velmo --serve` with the stand-in: with a stored speed other than 1 the
// row's copy renders the file first and hands the rendered path to the clipboard, and without a
// display the browser downloads it instead; a library file that is no longer on disk never reaches
// the clipboard.
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
  const calls = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname.startsWith('/ipc/')) calls.push({ name: u.pathname.slice(5), args: JSON.parse(req.postData() ?? '{}'), req });
  });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  // Stored only now: a normal start clears the stored speed while the page boots.
  await page.evaluate(() => localStorage.setItem('velmo-rate', '1.5'));
  const row = page.locator(ROW).first();
  await row.hover();
  const download = page.waitForEvent('download', { timeout: 45_000 });
  await row.locator('.velmo-row-copy').click();
  const end = Date.now() + 45_000;
  while (Date.now() < end && !calls.some((c) => c.name === 'copy_files_to_clipboard' && c.args.paths?.length)) await new Promise((r) => setTimeout(r, 50));
  const render = calls.find((c) => c.name === 'render_region_wav_native');
  assert.ok(render, 'the file was rendered');
  assert.equal(render.args.rate, 1.5);
  const rendered = JSON.parse((await (await render.req.response()).text()) || 'null');
  const copy = calls.find((c) => c.name === 'copy_files_to_clipboard' && c.args.paths?.length);
  assert.ok(copy, 'the clipboard copy was sent');
  assert.deepEqual(copy.args.paths, [rendered]);
  // Served without a display the clipboard refuses: the browser saves the rendered file instead, says
  // so, and what it saves is the rendered WAV.
  const saved = await download;
  assert.equal(saved.suggestedFilename(), rendered.split('/').pop());
  const bytes = fs.readFileSync(await saved.path());
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'RIFF');
  assert.equal(bytes.length, fs.statSync(rendered).size);
  await page.waitForFunction(
    () =>
      document.querySelector('.velmo-row-copy')?.getAttribute('title') ===
      "A browser window can't put files on the clipboard, so the sound was downloaded instead - nothing was copied",
    null,
    { timeout: 10_000 },
  );
  assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
});

test('a row copy whose library file is gone copies nothing and says so', async (t) => {
  const run = await withApp(t);
  const answer = await invokeDirect(run.app, 'copy_files_to_clipboard', { paths: [] });
  if (/not available in this build/.test(JSON.stringify(answer.body))) {
    t.skip('copy_files_to_clipboard is not served by this build yet');
    return;
  }
  const { page } = await run.open({ waitFor: 'domcontentloaded' });
  const copies = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/ipc/copy_files_to_clipboard') copies.push(JSON.parse(req.postData() ?? '{}'));
  });
  // The back end's existence check answers that the file left its place.
  await page.route('**/ipc/missing_source_paths', async (route) => {
    const { paths } = JSON.parse(route.request().postData() ?? '{}');
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(paths) });
  });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const row = page.locator(ROW).first();
  await row.hover();
  await row.locator('.velmo-row-copy').click();
  await page.waitForFunction(
    () => document.querySelector('.velmo-row-copy')?.getAttribute('title') === "The source file couldn't be read - nothing was copied",
    null,
    { timeout: 10_000 },
  );
  assert.deepEqual(copies.filter((c) => c.paths?.length), []);
});
