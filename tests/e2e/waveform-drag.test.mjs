// Dragging the wave's selection out of the window against `velmo --serve` with the stand-in: once the
// selection is rendered, a press on its body and a move start the browser's drag, and the page hands
// the rendered file to the back end's drag, with the icon the rows use as its image.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withApp } from './lib/harness.mjs';
import { recordIpc, until } from './lib/ipc.mjs';

const ROW = '.velmo-result-row';

/** The selection's element inside the wave's shadow tree, as a box on the page. */
function selectionBox(page) {
  return page.evaluate(() => {
    const find = (root) => {
      for (const el of root.querySelectorAll('*')) {
        if (el.dataset?.velmoDragOut) return el;
        const inner = el.shadowRoot && find(el.shadowRoot);
        if (inner) return inner;
      }
      return null;
    };
    const el = find(document.querySelector('.velmo-waveform'));
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
}

test('a press on the rendered selection and a move drag its file out with the rows icon', async (t) => {
  const run = await withApp(t, { env: { VELMO_AUDIO_OUTPUT: 'fake' } });
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  const calls = recordIpc(page);
  await page.waitForSelector(ROW, { timeout: 60_000 });
  await page.locator(ROW).first().click();
  assert.ok(await until(() => calls.find((c) => c.name === 'native_audio_load' && c.status === 200)), 'the file loaded');

  // A selection across the middle of the wave, and its render.
  const wave = await page.locator('.velmo-waveform').boundingBox();
  const y = wave.y + wave.height / 2;
  await page.mouse.move(wave.x + wave.width * 0.2, y);
  await page.mouse.down();
  await page.mouse.move(wave.x + wave.width * 0.5, y, { steps: 8 });
  await page.mouse.up();
  const render = await until(() => calls.find((c) => c.name === 'render_region_wav_native' && c.status !== null), 10_000);
  assert.equal(render?.status, 200, 'the selection was rendered');
  const renderedPath = render.answer;
  assert.match(renderedPath, /\.wav$/i);

  // Into the selection, press on its body, and move as a user starting a drag does.
  const box = await selectionBox(page);
  assert.ok(box && box.width > 20, 'the selection is on the wave');
  const x = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const from = calls.length;
  await page.mouse.move(x - 10, cy);
  await page.mouse.move(x, cy, { steps: 3 });
  await page.mouse.down();
  await page.mouse.move(x + 40, cy + 10, { steps: 8 });
  const drag = await until(() => calls.slice(from).find((c) => c.name === 'drag_files'), 10_000);
  await page.mouse.up();
  assert.ok(drag, 'the press and move started a drag of the selection');
  assert.deepEqual(drag.args.paths, [renderedPath]);
  // No display here, so the back end's drag refuses and the page tries the drag plugin: its image is
  // the application's 32 x 32 icon, as for a row.
  const plugin = await until(() => calls.slice(from).find((c) => c.name === 'plugin:drag|start_drag'), 10_000);
  assert.ok(plugin, 'the drag plugin was asked');
  assert.deepEqual(plugin.args.item, [renderedPath]);
  assert.match(plugin.args.image, /icons\/32x32\.png$/);
  // The press on the selection neither made a new selection nor moved the playhead.
  assert.equal(
    calls.slice(from).some((c) => c.name === 'render_region_wav_native' || (c.name === 'native_audio_cmd' && c.args.cmd.kind === 'seek')),
    false,
  );
  assert.deepEqual(errors, []);
});
