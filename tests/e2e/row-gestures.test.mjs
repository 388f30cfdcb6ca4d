// Row gestures against `velmo --serve` (the engine on its fake output device) when the page is slow:
// with fast preview off, a click on another row while a sound plays only moves the focus, even when
// the click comes in the first moment the row is drawn playing and the page's render of that report
// ran long (the CPU throttled), so that React left its remaining work to a later task.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';
import { until } from './lib/ipc.mjs';

const ROW = '.velmo-result-row';

test('a click on another row just as a sound starts only moves the focus', async (t) => {
  const run = await withApp(t, { env: { VELMO_AUDIO_OUTPUT: 'fake' } });
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const rows = page.locator(ROW);
  const ids = [Number(await rows.nth(0).getAttribute('data-file-id')), Number(await rows.nth(1).getAttribute('data-file-id'))];
  const playingMark = page.locator(`[data-file-id="${ids[0]}"] [data-playing]`);
  const cdp = await page.context().newCDPSession(page);
  for (let round = 0; round < 3; round++) {
    // The first row plays to its end: it stays selected, the transport idle.
    await rows.nth(0).dblclick();
    assert.ok(await until(async () => (await playingMark.count()) > 0, 10_000), 'the first row plays');
    assert.ok(await until(async () => (await playingMark.count()) === 0, 30_000), 'the first row came to its end');
    // The second row is clicked in the first moment the first row is drawn playing again: right
    // after the DOM change, before any further task of the page.
    await page.evaluate(([first, second]) => {
      const w = window;
      w.__rowAfterClick = null;
      const seen = new MutationObserver(() => {
        if (w.__rowAfterClick || !document.querySelector(`[data-file-id="${first}"] [data-playing]`)) return;
        seen.disconnect();
        const name = document.querySelector(`[data-file-id="${second}"] .velmo-row-name`);
        const box = name.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, composed: true, button: 0, clientX: box.left + 4, clientY: box.top + 4, pointerId: 1, pointerType: 'mouse', isPrimary: true, detail: 1 };
        name.dispatchEvent(new PointerEvent('pointerdown', { ...at, buttons: 1 }));
        name.dispatchEvent(new PointerEvent('pointerup', { ...at, buttons: 0 }));
        w.__rowAfterClick = 'clicked';
        setTimeout(() => {
          const row = document.querySelector(`[data-file-id="${second}"]`);
          w.__rowAfterClick = { selected: row.hasAttribute('data-active'), focused: row.hasAttribute('data-focused') };
        }, 500);
      });
      seen.observe(document.querySelector('.velmo-results-list'), { subtree: true, attributes: true, childList: true });
    }, ids);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 20 });
    try {
      await page.locator(`[data-file-id="${ids[0]}"] .velmo-row-play`).click();
      const after = await until(() => page.evaluate(() => (typeof window.__rowAfterClick === 'object' ? window.__rowAfterClick : null)), 30_000);
      assert.deepEqual(after, { selected: false, focused: true }, `round ${round}: the click only moved the focus`);
    } finally {
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    }
  }
  assert.deepEqual(errors, []);
});
