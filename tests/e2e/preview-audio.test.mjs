// The preview panel against `velmo --serve` with the stand-in sidecar: a selected demo sound is loaded
// into the native engine with the page's first request id and played, the playhead follows the
// engine's anchors, the waveform detail fills from the engine's analysis, a drag on the wave selects
// and auditions a region and renders it; the output notice names the holders of a busy device.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeDirect, makeTempDir, saveScreenshot, withApp } from './lib/harness.mjs';
import { recordIpc, until } from './lib/ipc.mjs';

const ROW = '.velmo-result-row';

async function engineServed(t, run) {
  const answer = await invokeDirect(run.app, 'native_audio_clock_now', {});
  if (answer.status === 422 && /not available in this build/.test(JSON.stringify(answer.body))) {
    t.skip('the native engine is not served by this build yet');
    return false;
  }
  return true;
}

test('selecting a demo sound loads it with the first request id, plays it and follows the engine', async (t) => {
  // The engine plays into its fake output device (no sound card here).
  const run = await withApp(t, { env: { VELMO_AUDIO_OUTPUT: 'fake' } });
  if (!(await engineServed(t, run))) return;
  const { page, errors } = await run.open({ waitFor: 'domcontentloaded' });
  const calls = recordIpc(page);
  await page.waitForSelector(ROW, { timeout: 60_000 });
  const row = page.locator(ROW).first();
  await row.dblclick();

  const load = await until(() => calls.find((c) => c.name === 'native_audio_load' && c.status === 200));
  assert.ok(load, 'native_audio_load answered');
  const base = calls.find((c) => c.name === 'native_audio_client_id_base' && typeof c.answer === 'number');
  assert.ok(base, 'the id block was taken');
  assert.equal(load.args.requestId, base.answer + 1);
  assert.equal(load.answer.gen, load.args.requestId);
  const play = await until(() => calls.find((c) => c.name === 'native_audio_cmd' && c.args.cmd.kind === 'play'));
  assert.ok(play, 'a play command follows the load');
  assert.equal(play.args.cmd.gen, load.answer.gen);

  // The playhead moves with the engine's anchors.
  const playhead = page.locator('.velmo-playhead');
  const first = await playhead.textContent();
  assert.ok(await until(async () => (await playhead.textContent()) !== first, 5_000), 'the playhead advanced');

  // The engine's analysis fills the detail (a full answer arrives; the "coarse" badge never shows).
  assert.ok(await until(() => calls.find((c) => c.name === 'native_audio_analysis' && c.answer?.bytes > 54), 10_000), 'analysis detail arrived');
  assert.equal(await page.locator('.velmo-coarse').count(), 0);

  // A drag on the wave selects a region: play with the region, then its render.
  const wave = page.locator('.velmo-waveform');
  const box = await wave.boundingBox();
  const before = calls.length;
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.35, box.y + box.height / 2, { steps: 5 });
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  const regionPlay = await until(() =>
    calls.slice(before).find((c) => c.name === 'native_audio_cmd' && c.args.cmd.kind === 'play' && c.args.cmd.params.region_start_s !== null),
  );
  assert.ok(regionPlay, 'the selection auditions with its region');
  const { region_start_s: start, region_end_s: end } = regionPlay.args.cmd.params;
  assert.ok(end > start);
  assert.ok(Math.abs(regionPlay.args.cmd.pos_s - start) < 1e-9, 'played from the selection start');
  const render = await until(() => calls.slice(before).find((c) => c.name === 'render_region_wav_native'), 5_000);
  assert.ok(render, 'the selection is rendered for drag-out');
  assert.equal(render.args.startMs, Math.round(start * 1000));
  assert.equal(render.args.endMs, Math.round(end * 1000));
  assert.ok(render.at - regionPlay.at >= 250, 'the render waits for the selection to settle');

  await saveScreenshot(page, 'preview-panel');
  assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
});

test('a busy output device: the notice names the holders, and after the device is free play loads and plays', async (t) => {
  // The fake output device refuses to open its stream as busy while the control file says so.
  const control = makeTempDir('velmo-e2e-fake-device-');
  t.after(() => fs.rmSync(control, { recursive: true, force: true }));
  fs.writeFileSync(path.join(control, 'open-error'), 'busy');
  const run = await withApp(t, { env: { VELMO_AUDIO_OUTPUT: 'fake', VELMO_AUDIO_FAKE_CONTROL: control } });
  if (!(await engineServed(t, run))) return;
  const { page } = await run.open({ waitFor: 'domcontentloaded' });
  const calls = recordIpc(page);
  // Which programs hold a device is the sound server's to say; the null sink here has none to name.
  await page.route('**/ipc/native_audio_output_holders', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([{ pid: 41, name: 'discord' }, { pid: 42, name: 'zoom' }]) }),
  );
  await page.waitForSelector(ROW, { timeout: 60_000 });
  await page.locator(ROW).first().dblclick();
  const refused = await until(() => calls.find((c) => c.name === 'native_audio_load' && c.status !== null && c.status !== 200));
  assert.ok(refused, 'the load was refused');
  assert.match(JSON.stringify(refused.answer), /output_device_busy/);
  await page.waitForFunction(() => document.body.innerText.includes('Audio output is in use by Discord, Zoom'), null, { timeout: 20_000 });
  await saveScreenshot(page, 'output-notice-busy');

  // The device is free again; Retry reconnects, and play on the same file loads it and plays.
  fs.rmSync(path.join(control, 'open-error'));
  await page.getByText('Audio output is in use by Discord, Zoom').click();
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.waitForFunction(() => !document.body.innerText.includes('Audio output is in use'), null, { timeout: 20_000 });
  const before = calls.length;
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Space');
  const load = await until(() => calls.slice(before).find((c) => c.name === 'native_audio_load' && c.status === 200));
  assert.ok(load, 'play loaded the file again');
  const play = await until(() => calls.slice(before).find((c) => c.name === 'native_audio_cmd' && c.args.cmd.kind === 'play'));
  assert.ok(play, 'and played it');
  assert.equal(play.args.cmd.gen, load.answer.gen);
});
