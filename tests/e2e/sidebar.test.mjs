// The sidebar against `velmo --serve` with the stand-in: it lists the demo library's folders, a
// folder click narrows the results to that folder, and excluding a folder hides its files.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

async function rowPaths(page) {
  return page.$$eval(ROW, (rows) => rows.map((r) => r.textContent ?? ''));
}

test('the sidebar lists the folders, a folder scope narrows the results and an exclusion hides a folder', async (t) => {
  const run = await withApp(t);
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const folder = page.locator('[data-tree-kind="folder"]').first();
  await folder.waitFor({ timeout: 20_000 });
  const name = (await folder.getAttribute('data-tree-folder')).replace(/\/$/, '');
  assert.ok(name, 'a folder is listed');

  const browse = page.waitForResponse((r) => new URL(r.url()).pathname === '/library/browse' && /folder_path|scope/.test(r.url()));
  await folder.click();
  await browse;
  await page.waitForFunction(
    (n) => {
      const rows = [...document.querySelectorAll('.velmo-result-row')];
      return rows.length > 0 && rows.every((r) => (r.textContent ?? '').includes(`/${n}/`));
    },
    name,
    { timeout: 15_000 },
  );
  await page.getByRole('button', { name: /Show all files/ }).click();
  await page.waitForFunction((n) => [...document.querySelectorAll('.velmo-result-row')].some((r) => !(r.textContent ?? '').includes(`/${n}/`)), name, {
    timeout: 15_000,
  });

  await folder.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Exclude from search' }).click();
  await page.waitForFunction(
    (n) => {
      const rows = [...document.querySelectorAll('.velmo-result-row')];
      return rows.length > 0 && rows.every((r) => !(r.textContent ?? '').includes(`/${n}/`));
    },
    name,
    { timeout: 15_000 },
  );
  assert.equal(await folder.getAttribute('data-excluded'), 'true');
  assert.ok((await rowPaths(page)).length > 0);
  assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
});
