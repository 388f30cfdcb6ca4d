#!/usr/bin/env node
// Preview figures in Debian's chromium against `velmo --serve`: the time from a click to the first
// play command the engine takes, the per-frame cost of the display-frame work while the playhead
// moves (the frame callbacks and the React work they cause, up to the end of their microtasks), and
// the time to redraw the waveform of a real 10-minute stereo file at full zoom-out with the engine's
// detail of it (the redraw the "norm" toggle causes, from the library's first new canvas to the end
// of the redraw). Every goal is judged at p90 or p99; p99 and max are printed.
//
//   node bench/ui/preview-bench.mjs [path-to-velmo] [--runs 10] [--synthetic]
//
// Click to first play: real mouse input through the browser (the pointer moves onto the row first,
// and a click holds the button 80 ms, with 120 ms between the clicks of a double click, as a hand
// does), timed from the time stamp of the release that completes the click - on a row's Play
// button, and the second release of a double click on a row's name - to the moment the answer to
// the first play command ("play", or "play_pause" of a file at rest) starts arriving at the
// browser (the engine has taken the command by then; the browser's network timing, so work the
// page does after sending it does not count). Every run counts: a click that sends no play command
// within 3 s is reported and makes the percentiles it reaches "none". A breakdown shows where the time goes (page until the load is sent, the load's
// round trip, page from the load's answer to the play).
//
// The engine plays into its fake output device. When the build does not serve the native engine,
// the page's native_audio_* calls and the engine's events are answered inside the page by a
// synthetic engine (the figures are then the page's own cost, without the engine's load time);
// --synthetic asks for that engine in any case (its detail is 2 × 16,384 buckets); the output says
// which.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const positional = args.filter((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
const velmo = positional[0] ? path.resolve(positional[0]) : path.join(repo, 'build', 'bin', 'velmo');
const runs = Number(opt('--runs', '10'));

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
// Milliseconds, or "none" for a run that never got there (kept in the sort as Infinity).
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : 'none');

// Runs in the page before its own scripts.
function pageHooks(synthetic) {
  const w = window;
  w.__bench = { playAt: null, loadAt: null, t0: null, armed: null, frames: [], frameOn: false, longFiles: sessionStorage.getItem('velmo-bench-long') === '1' };
  // The time stamp of the input event a run waits for (the browser's own time of the input).
  // The release that completes the click (a double click's second): the time of the input itself
  // (the click and dblclick events come later, after the release's own handlers have run).
  w.addEventListener(
    'mouseup',
    (e) => {
      const clicks = w.__bench.armed === 'dblclick' ? 2 : 1;
      if (w.__bench.armed !== null && e.detail >= clicks) {
        w.__bench.armed = null;
        w.__bench.t0 = e.timeStamp;
      }
    },
    true,
  );
  performance.setResourceTimingBufferSize(100000);
  const realFetch = w.fetch.bind(w);
  let events = null;
  const push = (event, payload) => events?.enqueue(new TextEncoder().encode(`data: ${JSON.stringify({ event, payload })}\n\n`));
  let anchorTimer = null;
  const json = (v) => new Response(JSON.stringify(v), { status: 200, headers: { 'Content-Type': 'application/json' } });
  const analysis = (gen, buckets, channels, duration) => {
    const size = 54 + Math.ceil(buckets / 8) + channels * buckets * 12;
    const buf = new ArrayBuffer(size);
    const v = new DataView(buf);
    new Uint8Array(buf).set([0x5a, 0x55, 0x4e, 0x41]);
    v.setUint16(4, 1, true);
    v.setUint16(6, 1, true);
    v.setBigUint64(8, BigInt(gen), true);
    v.setBigUint64(16, 1n, true);
    const frames = BigInt(Math.round(duration * 48000));
    v.setBigUint64(24, frames, true);
    v.setUint32(32, 48000, true);
    v.setUint32(36, channels, true);
    v.setUint32(40, buckets, true);
    v.setBigUint64(44, frames, true);
    for (let i = 0; i < Math.ceil(buckets / 8); i++) v.setUint8(54 + i, 255);
    const floats = 54 + Math.ceil(buckets / 8);
    for (let c = 0; c < channels; c++)
      for (let b = 0; b < buckets; b++) {
        const a = Math.abs(Math.sin(b / 37 + c)) * 0.8;
        v.setFloat32(floats + (c * 3) * buckets * 4 + b * 4, -a, true);
        v.setFloat32(floats + (c * 3 + 1) * buckets * 4 + b * 4, a, true);
        v.setFloat32(floats + (c * 3 + 2) * buckets * 4 + b * 4, a / 2, true);
      }
    return new Response(buf, { status: 200, headers: { 'Content-Type': 'application/octet-stream' } });
  };
  let duration = w.__bench.longFiles ? 600 : 1;
  w.fetch = async (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    if (url.pathname === '/ipc/native_audio_load' && w.__bench.loadAt === null) w.__bench.loadAt = performance.now();
    if (url.pathname === '/ipc/native_audio_cmd') {
      const body = JSON.parse(init.body || '{}');
      // A play, or a play/pause toggle of a file at rest (a double click on the selected file).
      const kind = body.cmd?.kind;
      if ((kind === 'play' || kind === 'play_pause') && w.__bench.playAt === null) w.__bench.playAt = performance.now();
      if (synthetic && body.cmd) {
        const { kind, gen } = body.cmd;
        if (kind === 'play') {
          push('native-audio-event', { kind: 'play_state', gen, playing: true, finish: false, pos_s: body.cmd.pos_s, mono_us: performance.now() * 1000, latency_s: 0.02 });
          let pos = body.cmd.pos_s;
          clearInterval(anchorTimer);
          anchorTimer = setInterval(() => {
            pos += 0.01;
            push('native-audio-event', { kind: 'anchor', gen, pos_s: pos, mono_us: performance.now() * 1000, latency_s: 0.02, rate: 1 });
          }, 10);
        } else if (kind === 'stop') clearInterval(anchorTimer);
        return json(null);
      }
    }
    if (synthetic && url.pathname === '/events') {
      const stream = new ReadableStream({ start: (c) => (events = c) });
      return new Response(stream, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    }
    const served = ['/ipc/native_audio_client_id_base', '/ipc/native_audio_enabled'];
    if (synthetic && url.pathname.startsWith('/ipc/native_audio_') && !served.includes(url.pathname)) {
      const name = url.pathname.slice(5);
      const a = JSON.parse(init.body || '{}');
      switch (name) {
        case 'native_audio_clock_now':
          return json(Math.round(performance.now() * 1000));
        case 'native_audio_load':
          return json({ gen: a.requestId, duration_s: duration, source_rate: 48000, source_channels: 2, device_rate: 48000, streamed: false, source_layout: 'stereo' });
        case 'native_audio_analysis':
          return analysis(a.gen, 16384, 2, duration);
        default:
          return json(null);
      }
    }
    return realFetch(input, init);
  };
  const raf = w.requestAnimationFrame.bind(w);
  w.requestAnimationFrame = (cb) =>
    raf((t) => {
      if (!w.__bench.frameOn) return cb(t);
      const s = performance.now();
      cb(t);
      // Queued after the callback, so it runs once the render the callback caused has been flushed.
      queueMicrotask(() => {
        w.__bench.frameWork = (w.__bench.frameWork ?? 0) + performance.now() - s;
      });
    });
  // One frame's total callback work, sampled once per frame.
  const sample = () => {
    if (w.__bench.frameOn && w.__bench.frameWork !== undefined) w.__bench.frames.push(w.__bench.frameWork);
    w.__bench.frameWork = 0;
    raf(sample);
  };
  raf(sample);
}

const LONG_NAME = 'Ten_Minute_Room_Tone.wav';
// How long a click holds the button, and the pause between the two clicks of a double click.
const PRESS_MS = 80;
const DOUBLE_CLICK_GAP_MS = 120;

/** A real 10-minute stereo 16-bit 48 kHz WAV: a slow sweep over noise, written in chunks. */
function writeLongWav(file, seconds) {
  const rate = 48000;
  const channels = 2;
  const frames = rate * seconds;
  const dataBytes = frames * channels * 2;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + dataBytes, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(dataBytes, 40);
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, header);
    const chunkFrames = rate;
    const chunk = Buffer.alloc(chunkFrames * channels * 2);
    let seed = 1;
    for (let f0 = 0; f0 < frames; f0 += chunkFrames) {
      for (let i = 0; i < chunkFrames; i++) {
        const t = (f0 + i) / rate;
        const env = 0.2 + 0.6 * Math.abs(Math.sin(t / 7));
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        const noise = seed / 0x7fffffff - 0.5;
        const v = env * (0.6 * Math.sin(2 * Math.PI * (110 + t) * t) + 0.4 * noise);
        chunk.writeInt16LE(Math.round(v * 20000), i * 4);
        chunk.writeInt16LE(Math.round(v * 16000), i * 4 + 2);
      }
      fs.writeSync(fd, chunk);
    }
  } finally {
    fs.closeSync(fd);
  }
}

async function main() {
  process.env.VELMO_E2E_APP = velmo;
  const { startApp, launchBrowser, invokeDirect, sidecarPath } = await import(path.join(repo, 'tests', 'e2e', 'lib', 'harness.mjs'));
  const demo = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-preview-bench-'));
  execFileSync(sidecarPath(), ['--generate-demo-library', path.join(demo, 'lib')], { stdio: 'ignore' });
  writeLongWav(path.join(demo, 'lib', LONG_NAME), 600);
  const app = await startApp({ env: { VELMO_STANDIN_DEMO_LIBRARY: path.join(demo, 'lib'), VELMO_AUDIO_OUTPUT: 'fake' } });
  const browser = await launchBrowser();
  try {
    const probe = await invokeDirect(app, 'native_audio_clock_now', {});
    const synthetic = args.includes('--synthetic') || probe.status === 422;
    const why = probe.status === 422 ? 'this build does not serve native_audio_*' : 'asked for with --synthetic';
    console.log(`engine: ${synthetic ? `synthetic in-page engine (${why})` : "the build's native engine (fake output device)"}`);
    const page = await browser.context.newPage();
    await page.addInitScript(pageHooks, synthetic);
    if (process.env.BENCH_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
    await page.goto(app.url);
    await page.waitForSelector('.velmo-result-row', { timeout: 60_000 });

    // Click to first play command, for the two gestures that play a row at once.
    const rowCount = await page.locator('.velmo-result-row').count();
    let next = 0;
    const gesture = async (kind) => {
      const runsOut = [];
      for (let i = 0; i < runs; i++) {
        // A row other than the one playing (a click on that one would pause it).
        const active = await page.evaluate(() => document.querySelector('.velmo-result-row[data-active]')?.getAttribute('data-file-id'));
        let row = page.locator('.velmo-result-row').nth(next++ % Math.max(1, rowCount));
        if ((await row.getAttribute('data-file-id')) === active) row = page.locator('.velmo-result-row').nth(next++ % Math.max(1, rowCount));
        const target = row.locator(kind === 'click' ? '.velmo-row-play' : '.velmo-row-name');
        await target.scrollIntoViewIfNeeded();
        const box = await target.boundingBox();
        const x = box.x + Math.min(box.width / 2, 30);
        const y = box.y + box.height / 2;
        await page.mouse.move(x, y);
        await page.evaluate(
          (type) =>
            new Promise((resolve) => {
              const w = window;
              Object.assign(w.__bench, { playAt: null, loadAt: null, t0: null, armed: type });
              performance.clearResourceTimings();
              requestAnimationFrame(() => setTimeout(resolve, 30));
            }),
          kind,
        );
        // A hand holds the button for a while and leaves a pause between the clicks of a double
        // click; the press's own work is then done before the release the time is taken from.
        // A double click is two presses, the second counted as the second click (the browser's
        // `mouse.click` with a click count of 2 presses twice by itself).
        if (kind === 'click') await page.mouse.click(x, y, { delay: PRESS_MS });
        else {
          await page.mouse.move(x, y);
          for (const clickCount of [1, 2]) {
            if (clickCount === 2) await new Promise((r) => setTimeout(r, DOUBLE_CLICK_GAP_MS));
            await page.mouse.down({ clickCount });
            await new Promise((r) => setTimeout(r, PRESS_MS));
            await page.mouse.up({ clickCount });
          }
        }
        const run = await page.evaluate(async (inPage) => {
          const w = window;
          for (let k = 0; k < 600 && w.__bench.playAt === null; k++) await new Promise((r) => setTimeout(r, 5));
          const { t0, playAt, loadAt } = w.__bench;
          if (t0 === null || playAt === null) return { total: null };
          // The network timing of the fetch that carried the play (and of the load before it).
          const entry = (name, at) =>
            performance
              .getEntriesByType('resource')
              .filter((e) => e.name.endsWith(`/ipc/${name}`) && e.startTime >= at - 1)
              .sort((a, b) => a.startTime - b.startTime)[0];
          // The synthetic engine answers inside the page: the command is taken when it is sent.
          if (inPage) return { total: playAt - t0, toLoad: null, loadTrip: null, afterLoad: null, inPage };
          for (let k = 0; k < 200 && !(entry('native_audio_cmd', playAt)?.responseStart > 0); k++) await new Promise((r) => setTimeout(r, 5));
          const play = entry('native_audio_cmd', playAt);
          const load = loadAt === null ? null : entry('native_audio_load', loadAt);
          return {
            total: play?.responseStart > 0 ? play.responseStart - t0 : null,
            // A double click's first click may have sent the load already.
            toLoad: loadAt === null || loadAt < t0 ? null : loadAt - t0,
            loadTrip: load && load.responseEnd > 0 ? load.responseEnd - loadAt : null,
            afterLoad: load && load.responseEnd > 0 ? playAt - load.responseEnd : null,
          };
        }, synthetic);
        runsOut.push(run);
        await new Promise((r) => setTimeout(r, 200));
      }
      const sorted = (key) => runsOut.map((r) => (r[key] === null ? Infinity : r[key])).sort((a, b) => a - b);
      const total = sorted('total');
      const missed = total.filter((v) => !Number.isFinite(v)).length;
      const what = kind === 'click' ? "click on a row's Play button" : 'double click on a row (from its second click)';
      const p90 = pct(total, 90);
      console.log(
        `${what} to the first play command the engine takes: p50 ${ms(pct(total, 50))}, p90 ${ms(p90)}, p99 ${ms(pct(total, 99))}, ` +
          `max ${ms(total[total.length - 1])} over ${total.length} runs${missed ? ` (${missed} sent no play command within 3 s)` : ''} ` +
          `(goal <= 30 ms at p90: ${p90 <= 30 ? 'met' : 'NOT met'})`,
      );
      const loaded = runsOut.filter((r) => r.toLoad !== null && r.loadTrip !== null);
      const early = runsOut.filter((r) => r.total !== null && r.toLoad === null && !r.inPage).length;
      if (early) console.log(`  in ${early} of them the load had gone out before the click the time is taken from`);
      if (loaded.length) {
        const part = (key) => {
          const v = loaded.map((r) => r[key]).sort((a, b) => a - b);
          return `p50 ${ms(pct(v, 50))}, p90 ${ms(pct(v, 90))}`;
        };
        console.log(
          `  of which, over the ${loaded.length} runs that loaded: input to the load sent ${part('toLoad')}; the load's round trip ${part('loadTrip')}; ` +
            `its answer to the play sent ${part('afterLoad')}`,
        );
      }
    };
    await gesture('click');
    await gesture('dblclick');

    // Frame cost while the playhead moves (the demo sounds are short: loop the whole file).
    await page.evaluate(() => {
      const loop = document.querySelector('button[aria-label="Loop"]');
      if (loop && loop.getAttribute('aria-pressed') !== 'true') loop.click();
    });
    await page.evaluate(() => document.querySelector('button[aria-label="Play"]')?.click());
    await page.evaluate(() => {
      window.__bench.frames = [];
      window.__bench.frameOn = true;
    });
    await new Promise((r) => setTimeout(r, 2000));
    const frames = (await page.evaluate(() => ((window.__bench.frameOn = false), window.__bench.frames))).filter((f) => f > 0).sort((a, b) => a - b);
    if (frames.length)
      console.log(
        `display-frame work while playing: p50 ${pct(frames, 50).toFixed(3)} ms, p99 ${pct(frames, 99).toFixed(3)} ms, max ${frames[frames.length - 1].toFixed(3)} ms ` +
          `over ${frames.length} frames (goal <= 2 ms at p99: ${pct(frames, 99) <= 2 ? 'met' : 'NOT met'})`,
      );
    else console.log('display-frame work while playing: no frames with work (playback did not start)');
    await page.evaluate(() => document.querySelector('button[aria-label="Pause"]')?.click());

    // Redraw of the 10-minute file at full zoom-out, once the engine has analysed all of it.
    await page.evaluate(() => sessionStorage.setItem('velmo-bench-long', '1'));
    await page.reload();
    await page.waitForSelector('.velmo-result-row', { timeout: 60_000 });
    const long = page.locator('.velmo-result-row', { hasText: LONG_NAME.replace(/\.wav$/, '') }).first();
    if (!(await long.count())) {
      await page.locator('input[placeholder^="Describe a sound"]').fill('Ten_Minute_Room_Tone');
      await long.waitFor({ timeout: 20_000 });
    }
    await long.dblclick();
    await page
      .waitForFunction(() => document.querySelector('.velmo-preview-clock')?.textContent?.includes('/ 10:00'), null, { timeout: 20_000 })
      .catch(async (err) => {
        console.log('clock reads', await page.evaluate(() => document.querySelector('.velmo-preview-clock')?.textContent));
        throw err;
      });
    await page.evaluate(() => document.querySelector('button[aria-label="Pause"]')?.click());
    // The detail of the whole file: the analysis has covered it (or a minute has passed).
    const covered = await page
      .waitForFunction(() => !document.querySelector('.velmo-coarse'), null, { timeout: 60_000 })
      .then(() => true, () => false);
    await new Promise((r) => setTimeout(r, 3000));
    const redraws = [];
    for (let i = 0; i < runs; i++) {
      redraws.push(
        await page.evaluate(
          () =>
            new Promise((resolve) => {
              const host = document.querySelector('.velmo-preview .velmo-waveform > div');
              const root = host?.shadowRoot;
              const b = [...document.querySelectorAll('.velmo-preview button')].find((x) => x.textContent === 'norm');
              if (!root || !b) return resolve(NaN);
              // The library replaces its canvases synchronously while it redraws; the observer runs
              // once that redraw (and the panel update before it) has finished.
              // The redraw starts when the library creates its first canvas (after the panel's update).
              let t0 = null;
              const create = document.createElement;
              document.createElement = function (tag, ...rest) {
                if (t0 === null && String(tag).toLowerCase() === 'canvas') t0 = performance.now();
                return create.call(this, tag, ...rest);
              };
              const obs = new MutationObserver(() => {
                const end = performance.now();
                obs.disconnect();
                document.createElement = create;
                resolve(t0 === null ? NaN : end - t0);
              });
              obs.observe(root, { childList: true, subtree: true });
              b.click();
            }),
        ),
      );
      await new Promise((r) => setTimeout(r, 100));
    }
    redraws.sort((a, b) => a - b);
    console.log(
      `10-minute waveform redraw at fit (${synthetic ? '2 lanes x 16,384 buckets, synthetic' : `a real 10-minute stereo file, the engine's detail${covered ? '' : ' (not yet complete)'}`}): ` +
        `p50 ${pct(redraws, 50).toFixed(2)} ms, p99 ${pct(redraws, 99).toFixed(2)} ms, max ${redraws[redraws.length - 1].toFixed(2)} ms over ${runs} ` +
        `(goal <= 8 ms at p99: ${pct(redraws, 99) <= 8 ? 'met' : 'NOT met'})`,
    );
  } finally {
    await browser.close();
    await app.stop();
    fs.rmSync(demo, { recursive: true, force: true });
  }
}

await main();
