// The preview panel as a user meets it against `velmo --serve` (the engine on its fake output device):
// a double click on the speed button edits the value and keeps it, holding another row plays that row
// and letting go returns to the selected one, and the wave has the width of the bar at 1200 and
// 1920 px.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { saveScreenshot, withApp } from './lib/harness.mjs';
import { recordIpc, until } from './lib/ipc.mjs';

const ROW = '.velmo-result-row';

async function openPlaying(t) {
  const run = await withApp(t, { env: { VELMO_AUDIO_OUTPUT: 'fake' } });
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  const calls = recordIpc(page);
  await page.waitForSelector(ROW, { timeout: 60_000 });
  return { page, errors, calls };
}

const loadsOf = (calls, from = 0) => calls.slice(from).filter((c) => c.name === 'native_audio_load' && c.status === 200);
const playFor = (calls, gen, from = 0) => calls.slice(from).find((c) => c.name === 'native_audio_cmd' && c.args.cmd.kind === 'play' && c.args.cmd.gen === gen);

test('a double click on the speed button edits the speed without resetting it', async (t) => {
  const { page, calls } = await openPlaying(t);
  await page.locator(ROW).first().dblclick();
  assert.ok(await until(() => loadsOf(calls).length > 0), 'the sound loaded');
  const slider = page.getByRole('slider', { name: 'Speed' });
  await slider.focus();
  // Ten steps of 0.05 up from 1: 1.50x.
  for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowRight');
  const button = page.locator('.velmo-rate-button');
  await until(async () => (await button.textContent()) === '1.50x', 5_000);
  assert.equal(await button.textContent(), '1.50x');
  const before = calls.length;

  await button.dblclick();
  const field = page.getByRole('textbox', { name: 'Speed value' });
  await field.waitFor();
  assert.equal(await field.inputValue(), '1.50');
  await page.keyboard.press('Escape');
  await page.waitForTimeout(600);
  assert.equal(await button.textContent(), '1.50x', 'Escape keeps the speed the double click found');
  assert.equal(await page.evaluate(() => localStorage.getItem('velmo-rate')), '1.5');
  const rates = calls.slice(before).filter((c) => c.name === 'native_audio_cmd').map((c) => c.args.cmd.params.rate);
  assert.ok(!rates.includes(1), `the engine was never sent the reset (${rates})`);

  // Typing a value after the double click sets it; a single click resets.
  await button.dblclick();
  await field.fill('2.25');
  await page.keyboard.press('Enter');
  await until(async () => (await button.textContent()) === '2.25x', 5_000);
  assert.equal(await button.textContent(), '2.25x');
  await button.click();
  await until(async () => (await button.textContent()) === '1.00x', 5_000);
  assert.equal(await button.textContent(), '1.00x');
});

test('holding another row plays it; letting go returns to the selected sound', async (t) => {
  const { page, calls, errors } = await openPlaying(t);
  const rows = page.locator(ROW);
  const selectedId = Number(await rows.nth(0).getAttribute('data-file-id'));
  const heldId = Number(await rows.nth(2).getAttribute('data-file-id'));
  await rows.nth(0).dblclick();
  const first = await until(() => loadsOf(calls).find((c) => c.args.fileId === selectedId));
  assert.ok(first && (await until(() => playFor(calls, first.answer.gen))), 'the selected sound plays');
  // The demo sounds are short: loop this one so that it still plays when the hold begins.
  await page.getByRole('button', { name: 'Loop' }).click();
  await page.waitForSelector('button[aria-label="Loop"][aria-pressed="true"]');
  const play = page.locator('section.velmo-preview button[aria-label="Play"]');
  if (await play.count()) await play.click({ timeout: 5_000 }).catch(() => {});
  await page.waitForSelector('button[aria-label="Pause"]', { timeout: 5_000 });

  const before = calls.length;
  const box = await rows.nth(2).locator('.velmo-row-name').boundingBox();
  await page.mouse.move(box.x + 5, box.y + box.height / 2);
  await page.mouse.down();
  const held = await until(() => loadsOf(calls, before).find((c) => c.args.fileId === heldId));
  assert.ok(held, 'holding the row loads it');
  assert.ok(await until(() => playFor(calls, held.answer.gen, before)), 'and plays it');
  await page.waitForSelector('.velmo-peek-badge');
  await saveScreenshot(page, 'preview-hold');

  const released = calls.length;
  await page.mouse.up();
  const back = await until(() => loadsOf(calls, released).find((c) => c.args.fileId === selectedId));
  assert.ok(back, 'letting go loads the selected sound again');
  assert.ok(await until(() => playFor(calls, back.answer.gen, released)), 'and it plays on');
  await page.waitForSelector('.velmo-peek-badge', { state: 'detached' });
  assert.equal(await page.locator(`${ROW}[data-file-id="${selectedId}"][data-active]`).count(), 1, 'the selection did not move');
  assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
});

for (const width of [1200, 1920]) {
  test(`at ${width} px the wave takes the width of the bar, on one line with its header and clock`, async (t) => {
    const { page, calls } = await openPlaying(t);
    await page.setViewportSize({ width, height: 800 });
    await page.locator(ROW).first().dblclick();
    await until(() => loadsOf(calls).length > 0);
    await page.waitForSelector('.velmo-waveform canvas', { timeout: 15_000 }).catch(() => {});
    // The detail badge can show; the header must not wrap with it. Show it for the measurement.
    const m = await page.evaluate(() => {
      const bar = document.querySelector('section.velmo-preview').getBoundingClientRect();
      const wave = document.querySelector('.velmo-waveform').getBoundingClientRect();
      const header = document.querySelector('.velmo-preview-header');
      const lineHeight = (el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.5;
      const clock = document.querySelector('.velmo-preview-clock');
      const volume = document.querySelector('input[aria-label="Volume"]');
      return {
        share: wave.width / bar.width,
        waveHeight: wave.height,
        headerLines: Math.round(header.getBoundingClientRect().height / lineHeight(header)),
        clockLines: Math.round(clock.getBoundingClientRect().height / lineHeight(clock)),
        accent: getComputedStyle(volume).accentColor,
      };
    });
    await saveScreenshot(page, `preview-bar-${width}`);
    assert.ok(m.share >= (width === 1200 ? 0.5 : 0.6), `the wave has ${Math.round(m.share * 100)} % of the bar`);
    assert.ok(m.waveHeight >= 56, `the wave is ${m.waveHeight} px high`);
    assert.equal(m.headerLines, 1, 'the header stays on one line');
    assert.equal(m.clockLines, 1, 'the clock stays on one line');
    assert.notEqual(m.accent, 'auto', 'the sliders take the page palette');
  });
}

test('the row selected at the foot of the list stays in view when the preview panel opens', async (t) => {
  const { page } = await openPlaying(t);
  await page.setViewportSize({ width: 1200, height: 800 });
  const visible = (id) =>
    page.evaluate((fileId) => {
      const row = document.querySelector(`.velmo-result-row[data-file-id="${fileId}"]`).getBoundingClientRect();
      const scroller = document.querySelector('.velmo-results-scroll').getBoundingClientRect();
      const panel = document.querySelector('section.velmo-preview')?.getBoundingClientRect();
      const bottom = Math.min(scroller.bottom, panel ? panel.top : Infinity);
      return row.top >= scroller.top - 1 && row.bottom <= bottom + 1;
    }, id);
  // The last row that is wholly in view before the panel opens.
  const id = await page.evaluate(() => {
    const scroller = document.querySelector('.velmo-results-scroll').getBoundingClientRect();
    const rows = [...document.querySelectorAll('.velmo-result-row')].filter((r) => r.getBoundingClientRect().bottom <= scroller.bottom);
    return Number(rows.at(-1).getAttribute('data-file-id'));
  });
  assert.ok(await visible(id));
  await page.locator(`${ROW}[data-file-id="${id}"] .velmo-row-name`).click();
  await page.waitForSelector('section.velmo-preview');
  await page.waitForTimeout(300);
  assert.ok(await visible(id), 'the selected row is not hidden behind the panel');
});
