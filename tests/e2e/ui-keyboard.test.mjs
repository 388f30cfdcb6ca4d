// The window driven from the keyboard against `velmo --serve`: focused buttons keep Enter and Space,
// dialogs take the focus, keep Tab inside, give the focus back and keep their header in view.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';

const ROW = '.velmo-result-row';

async function openMain(t) {
  const run = await withApp(t);
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  return { page, errors };
}

const focusInside = (page, name) =>
  page.evaluate((n) => !!document.querySelector(`[role="dialog"][aria-label="${n}"]`)?.contains(document.activeElement), name);

test('Enter and Space activate the focused button; a dialog keeps the focus and gives it back', async (t) => {
  const { page, errors } = await openMain(t);
  const gear = page.getByRole('button', { name: 'Preferences' });
  const dialog = page.getByRole('dialog', { name: 'Preferences' });

  for (const key of ['Enter', ' ']) {
    await gear.focus();
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    await dialog.waitFor({ timeout: 5_000 });
    assert.ok(await focusInside(page, 'Preferences'), `${key}: the dialog took the focus`);

    // Tab and Shift+Tab go round the dialog's controls and never reach the page behind.
    const count = await dialog.locator('button, input').count();
    for (let i = 0; i < count + 2; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.ok(await focusInside(page, 'Preferences'), `Tab ${i} stayed in the dialog`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: 5_000 });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Preferences');
  }
  assert.deepEqual(errors, []);
});

test('a letter shortcut does not reach the page behind an open dialog', async (t) => {
  const { page } = await openMain(t);
  const posts = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/favorites' && req.method() !== 'GET') posts.push(req.method());
  });
  const row = page.locator(ROW).first();
  const id = await row.getAttribute('data-file-id');
  await row.locator('.velmo-row-name').click();
  await page.waitForSelector(`${ROW}[data-file-id="${id}"][data-active]`);
  await page.locator('body').click({ position: { x: 5, y: 5 } });

  await page.keyboard.press('Control+Comma');
  await page.getByRole('dialog', { name: 'Preferences' }).waitFor();
  await page.keyboard.press('f');
  await page.waitForTimeout(400);
  assert.deepEqual(posts, [], 'F behind the dialog starred nothing');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Preferences' }).waitFor({ state: 'detached' });

  // With the dialog closed the same key stars the selected sound.
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('f');
  await page.waitForSelector(`${ROW}[data-file-id="${id}"] button[aria-pressed="true"]`, { timeout: 5_000 });
  assert.deepEqual(posts, ['POST']);
});

test('the long shortcuts dialog keeps its title and close button in view while it scrolls', async (t) => {
  const { page } = await openMain(t);
  await page.setViewportSize({ width: 900, height: 420 });
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Shift+Slash');
  const dialog = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await dialog.waitFor();
  // Scroll whatever scrolls inside the dialog to its end.
  const scrolled = await dialog.evaluate((d) => {
    const box = [d, ...d.querySelectorAll('*')].find(
      (el) => el.scrollHeight > el.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(el).overflowY),
    );
    if (!box) return false;
    box.scrollTop = box.scrollHeight;
    return box.scrollTop > 0;
  });
  assert.ok(scrolled, 'the dialog body scrolls');
  await page.getByText('Search Syntax').waitFor();
  const seen = await page.evaluate(() => {
    const hit = (el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!top && (el === top || el.contains(top));
    };
    const d = document.querySelector('[role="dialog"][aria-label="Keyboard shortcuts"]');
    return {
      close: hit(d.querySelector('button[aria-label="Close"]')),
      title: hit(d.querySelector('h2')),
    };
  });
  assert.deepEqual(seen, { close: true, title: true });
  await page.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test("a row's play button clicked with the mouse leaves the arrows, Space and Enter to the list; reached by Tab it keeps Space", async (t) => {
  const run = await withApp(t, { env: { VELMO_AUDIO_OUTPUT: 'fake' } });
  const { page } = await run.open({ waitFor: 'domcontentloaded' });
  const loads = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/ipc/native_audio_load') loads.push(JSON.parse(req.postData() ?? '{}').fileId);
  });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const rows = page.locator(ROW);
  const ids = await rows.evaluateAll((els) => els.slice(0, 6).map((el) => Number(el.getAttribute('data-file-id'))));

  await rows.nth(2).hover();
  await rows.nth(2).getByRole('button', { name: 'Play' }).click();
  await page.waitForSelector(`${ROW}[data-file-id="${ids[2]}"][data-active]`);
  const focused = await page.evaluate(() => ({
    label: document.activeElement?.getAttribute('aria-label'),
    row: document.activeElement?.closest('.velmo-result-row')?.getAttribute('data-file-id'),
  }));
  assert.ok(/^(Play|Pause)$/.test(focused.label) && Number(focused.row) === ids[2], 'the row button holds the focus');

  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Space');
  await page.waitForSelector(`${ROW}[data-file-id="${ids[3]}"][data-active]`, { timeout: 5_000 });
  await page.waitForTimeout(300);
  assert.equal(await page.locator(`${ROW}[data-active]`).count(), 1);
  assert.equal(await page.locator(`${ROW}[data-file-id="${ids[3]}"][data-active]`).count(), 1, 'Space selected the focused row, and it stays active');
  assert.equal(loads.at(-1), ids[3], 'and plays it');

  // Focus moved on by Tab: the control it reached keeps Space for itself.
  await page.keyboard.press('Tab');
  const reached = await page.evaluate(() => {
    const el = document.activeElement;
    if (!el?.closest('.velmo-result-row')) return null;
    window.__clicked = 0;
    el.addEventListener('click', () => window.__clicked++);
    return el.getAttribute('aria-label');
  });
  assert.ok(reached !== null, 'Tab reached the next control of the rows');
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => window.__clicked), 1, `Space pressed "${reached}"`);
});
