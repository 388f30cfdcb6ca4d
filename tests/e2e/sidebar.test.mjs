// The sidebar against `velmo --serve` with the stand-in: it lists the demo library's folders, a
// folder click narrows the results to that folder, excluding a folder hides its files and the
// shortcut includes a refused folder again.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

async function rowPaths(page) {
  return page.$$eval(ROW, (rows) => rows.map((r) => r.textContent ?? ''));
}

// The app's page once its first results are listed.
async function openWithResults(t) {
  const run = await withApp(t);
  const opened = await run.open({ waitFor: 'domcontentloaded' });
  await opened.page.waitForSelector(ROW, { timeout: 60_000 });
  return opened;
}

// Waits until results are listed and every one of them lies inside the folder `name` (`inside`), or
// none does.
async function waitForResultsIn(page, name, inside) {
  await page.waitForFunction(
    ([n, inside]) => {
      const rows = [...document.querySelectorAll('.velmo-result-row')];
      return rows.length > 0 && rows.every((r) => (r.textContent ?? '').includes(`/${n}/`) === inside);
    },
    [name, inside],
    { timeout: 15_000 },
  );
}

// The console errors but the refusals (status 422) that the page reports on purpose.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));

test('the sidebar lists the folders, a folder scope narrows the results and an exclusion hides a folder', async (t) => {
  const { page, errors } = await openWithResults(t);
  const folder = page.locator('[data-tree-kind="folder"]').first();
  await folder.waitFor({ timeout: 20_000 });
  const name = (await folder.getAttribute('data-tree-folder')).replace(/\/$/, '');
  assert.ok(name, 'a folder is listed');

  const browse = page.waitForResponse((r) => new URL(r.url()).pathname === '/library/browse' && /folder_path|scope/.test(r.url()));
  await folder.click();
  await browse;
  await waitForResultsIn(page, name, true);
  await page.getByRole('button', { name: /Show all files/ }).click();
  await page.waitForFunction((n) => [...document.querySelectorAll('.velmo-result-row')].some((r) => !(r.textContent ?? '').includes(`/${n}/`)), name, {
    timeout: 15_000,
  });

  await folder.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Exclude from search' }).click();
  await waitForResultsIn(page, name, false);
  assert.equal(await folder.getAttribute('data-excluded'), 'true');
  assert.ok((await rowPaths(page)).length > 0);

  // Clicking the excluded folder is refused with its notice; the shortcut includes it again.
  await folder.click();
  const refusal = page.locator('.velmo-scope-refusal');
  await refusal.getByText(`Can't scope to an excluded folder. Include ${name} again first.`).waitFor();
  assert.equal(await folder.getAttribute('data-blocked'), 'true');
  await page.keyboard.press('Control+Shift+E');
  await refusal.waitFor({ state: 'detached', timeout: 5_000 });
  assert.equal(await folder.getAttribute('data-excluded'), 'false');
  assert.deepEqual(unexpected(errors), []);
});

test('a favourite folder is renamed from its menu, keeps the name after a reload, and blanks clear it', async (t) => {
  const { page, errors } = await openWithResults(t);
  const folder = page.locator('nav [data-tree-kind="folder"]:not([data-fav-root])').first();
  await folder.waitFor({ timeout: 20_000 });
  const root = await folder.getAttribute('data-tree-root');
  const relative = await folder.getAttribute('data-tree-folder');
  await folder.hover();
  await folder.getByRole('button', { name: 'Favorite folder' }).click();
  const fav = page.locator(`.velmo-fav-row[data-tree-folder="${relative}"]`);
  await fav.waitFor({ timeout: 10_000 });
  const physical = await fav.getAttribute('title');
  assert.match(physical, / › /);

  const renames = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/favorites/folder/name') renames.push(JSON.parse(req.postData() ?? '{}'));
  });
  const field = page.getByRole('textbox', { name: 'Favorite folder name' });
  const openRename = async () => {
    await fav.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await field.waitFor();
    assert.equal(await field.evaluate((el) => el === document.activeElement), true, 'the field has the focus');
  };

  await openRename();
  assert.equal(await field.getAttribute('placeholder'), physical);
  // Space and letters are the field's own, not the page's shortcuts.
  await page.keyboard.type('Apex Doors');
  const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/favorites/folder/name');
  await page.keyboard.press('Enter');
  assert.equal((await (await saved).json()).success, true);
  assert.deepEqual(renames, [{ library_root: root, folder_path: relative, display_name: 'Apex Doors' }]);
  await fav.getByText('Apex Doors', { exact: true }).waitFor();

  // Escape leaves the name as it was and sends nothing.
  await openRename();
  assert.equal(await field.inputValue(), 'Apex Doors');
  await page.keyboard.type('zzz');
  await page.keyboard.press('Escape');
  await field.waitFor({ state: 'detached' });
  await fav.getByText('Apex Doors', { exact: true }).waitFor();
  assert.equal(renames.length, 1);

  await page.reload({ waitUntil: 'domcontentloaded' });
  await fav.getByText('Apex Doors', { exact: true }).waitFor({ timeout: 60_000 });

  // Blanks clear the name: the empty text is sent and the row shows its library and folder again.
  await openRename();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('   ');
  const cleared = page.waitForResponse((r) => new URL(r.url()).pathname === '/favorites/folder/name');
  await page.keyboard.press('Enter');
  await cleared;
  assert.deepEqual(renames.at(-1), { library_root: root, folder_path: relative, display_name: '' });
  await fav.getByText(physical, { exact: true }).waitFor();
  assert.deepEqual(unexpected(errors), []);
});

test('a favourited library expands into its folders in the favourites section, each scoping to favourites', async (t) => {
  const { page, errors } = await openWithResults(t);
  const library = page.locator('nav [data-tree-kind="library"]:not([data-fav-root])').first();
  await library.waitFor({ timeout: 20_000 });
  await page.locator('nav [data-tree-kind="folder"]:not([data-fav-root])').first().waitFor({ timeout: 20_000 });
  await library.hover();
  await library.getByRole('button', { name: 'Favorite folder' }).click();
  const fav = page.locator('.velmo-fav-row[data-tree-kind="library"]');
  await fav.waitFor({ timeout: 10_000 });
  await fav.getByRole('button', { name: 'Expand' }).click();
  const below = page.locator('nav [data-fav-root][data-tree-kind="folder"]:not(.velmo-fav-row)');
  await below.first().waitFor({ timeout: 5_000 });
  // The same folders as the library tree, expanded apart from it.
  const libraryFolders = await page.$$eval('nav [data-tree-kind="folder"]:not([data-fav-root])', (els) => els.map((e) => e.getAttribute('data-tree-folder')));
  assert.deepEqual(await below.evaluateAll((els) => els.map((e) => e.getAttribute('data-tree-folder'))), libraryFolders);

  const folder = below.first();
  const name = (await folder.getAttribute('data-tree-folder')).replace(/\/$/, '');
  const browse = page.waitForResponse((r) => new URL(r.url()).pathname === '/library/browse' && /favorites_only/.test(decodeURIComponent(r.url())));
  await folder.click();
  await browse;
  await waitForResultsIn(page, name, true);
  assert.deepEqual(unexpected(errors), []);
});

test('the sidebar and the library panel are reached and worked from the keyboard alone', async (t) => {
  const { page, errors } = await openWithResults(t);
  const tree = page.getByRole('tree', { name: 'Library folders' });
  await tree.locator('[data-tree-kind="folder"]').first().waitFor({ timeout: 20_000 });
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return { role: el?.getAttribute('role'), kind: el?.getAttribute('data-tree-kind'), folder: el?.getAttribute('data-tree-folder'), label: el?.getAttribute('aria-label'), text: el?.textContent?.trim() };
    });

  // One tab stop: from the header above the tree, Tab lands on the first row and the next Tab leaves the rows.
  await page.getByRole('button', { name: /Libraries/ }).first().focus();
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { role: 'treeitem', kind: null, folder: null, label: null, text: 'Favorites' });
  assert.equal(await tree.locator('[role="treeitem"][tabindex="0"]').count(), 1);

  // Arrows walk the tree; Left goes up to the library, Enter scopes to the focused folder.
  await page.keyboard.press('ArrowDown');
  assert.equal((await focused()).kind, 'library');
  await page.keyboard.press('ArrowDown');
  const first = await focused();
  assert.equal(first.kind, 'folder');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await focused()).kind, 'library');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const second = await focused();
  assert.equal(second.kind, 'folder');
  assert.notEqual(second.folder, first.folder);
  const name = second.folder.replace(/\/$/, '');
  await page.keyboard.press('Enter');
  await waitForResultsIn(page, name, true);

  // Tab from the row reaches its star, which shows; Enter on it favourites the folder.
  await page.keyboard.press('Tab');
  const star = await focused();
  assert.equal(star.label, 'Favorite folder');
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).visibility), 'visible');
  await page.keyboard.press('Enter');
  await page.locator(`[data-tree-kind="folder"][data-tree-folder="${second.folder}"]:not([data-fav-root]) [aria-label="Unfavorite folder"]`).waitFor();
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focused()).folder, second.folder);

  // The context-menu key opens the row's menu with focus on its item; Escape gives focus back.
  await page.keyboard.press('ContextMenu');
  const item = page.getByRole('menuitem', { name: 'Exclude from search' });
  await item.waitFor();
  assert.equal(await item.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press('Escape');
  await item.waitFor({ state: 'detached' });
  assert.equal((await focused()).folder, second.folder);
  // Shift+F10 too; Enter on the item excludes the folder, and focus is back on the row.
  await page.keyboard.press('Shift+F10');
  await item.waitFor();
  await page.keyboard.press('Enter');
  await waitForResultsIn(page, name, false);
  assert.equal((await focused()).folder, second.folder);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-excluded')), 'true');

  // The library panel takes focus from its trigger, Escape closes it and focus returns to the trigger.
  await page.locator('.velmo-library-trigger').focus();
  await page.keyboard.press('Enter');
  const panel = page.getByRole('dialog', { name: 'Libraries' });
  await panel.waitFor();
  assert.equal(await panel.evaluate((el) => el.contains(document.activeElement)), true);
  await page.keyboard.press('Tab');
  assert.equal(await panel.evaluate((el) => el.contains(document.activeElement)), true, 'Tab moves on inside the panel');
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('velmo-library-trigger')), true);
  assert.deepEqual(unexpected(errors), []);
});
