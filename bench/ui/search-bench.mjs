#!/usr/bin/env node
// Results-list figures in Debian's chromium against `velmo --serve`: the time from the sidecar's
// search answer to the frame that shows its rows (50, 1,000 and 10,000 results), and the share of
// frames slower than 16.7 ms while 10,000 rows scroll.
//
//   node bench/ui/search-bench.mjs [path-to-velmo] [--runs 5]
//
// The search answers are synthetic (the demo library is small): the page's /search/text request is
// answered by the browser with N rows of the sidecar's result shape.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import os from 'node:os';
import { execFileSync } from 'node:child_process';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const positional = args.filter((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
const velmo = positional[0] ? path.resolve(positional[0]) : path.join(repo, 'build', 'bin', 'velmo');
const runs = Number(opt('--runs', '5'));

function resultRows(n, tag) {
  const rows = [];
  for (let i = 0; i < n; i++) {
    const rel = `Bench/${tag}/Sound_${String(i).padStart(5, '0')}.wav`;
    rows.push({
      id: 1_000_000 + i,
      file_path: `/bench/lib/${rel}`,
      relative_path: rel,
      library_root: '/bench/lib',
      duration_seconds: 0.5 + (i % 90),
      sample_rate: i % 3 ? 48000 : 44100,
      channels: 1 + (i % 2),
      score: 1 - i / (n + 1),
      semantic_score: i % 2 ? 0.4 : 0,
      matched_fields: i % 3 ? ['name'] : [],
    });
  }
  return JSON.stringify({ success: true, data: rows });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  if (!fs.existsSync(velmo)) {
    console.log(`no application at ${velmo}`);
    return;
  }
  process.env.VELMO_E2E_APP = velmo;
  const { startApp, launchBrowser, sidecarPath } = await import(path.join(repo, 'tests', 'e2e', 'lib', 'harness.mjs'));
  // A library to start on, so the page opens on its main screen.
  const demo = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-search-bench-'));
  execFileSync(sidecarPath(), ['--generate-demo-library', path.join(demo, 'lib')], { stdio: 'ignore' });
  const app = await startApp({ env: { VELMO_STANDIN_DEMO_LIBRARY: path.join(demo, 'lib') } });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    let answer = resultRows(1, 'warm');
    await page.route(/\/search\/text$/, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: answer }),
    );
    // Notes when the page's fetch of a search answer resolves (the answer has arrived).
    await page.addInitScript(() => {
      const w = window;
      const original = w.fetch.bind(w);
      w.fetch = async (input, init) => {
        const response = await original(input, init);
        if (String(typeof input === 'string' ? input : input.url).endsWith('/search/text')) w.__benchAnswer = performance.now();
        return response;
      };
    });
    await page.goto(app.url, { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('.velmo-result-row', { timeout: 60_000 });
    const input = page.locator('input.velmo-search-input');

    let word = 0;
    const paint = async (n) => {
      answer = resultRows(n, `w${word}`);
      const query = `bench${word++}`;
      await page.evaluate((count) => {
        const w = window;
        w.__benchPainted = null;
        const check = () => {
          // The list renders the rows near the view; it carries the number of rows it lists.
          const list = document.querySelector('.velmo-results-list');
          if (list?.getAttribute('data-row-count') === String(count) && list.querySelector('.velmo-result-row')) {
            requestAnimationFrame(() => {
              w.__benchPainted = performance.now();
            });
            return;
          }
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }, n);
      await input.fill(query);
      await page.waitForFunction(() => window.__benchPainted !== null, null, { timeout: 120_000 });
      return page.evaluate(() => window.__benchPainted - window.__benchAnswer);
    };

    if (process.env.SEARCH_BENCH_PROFILE) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
      await paint(1000);
      const { profile } = await cdp.send('Profiler.stop');
      const self = new Map();
      const dt = profile.timeDeltas;
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      profile.samples.forEach((id, i) => {
        const n = byId.get(id);
        const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
        self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
      });
      for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(v.toFixed(1).padStart(8), k);
    }
    for (const n of [50, 1000, 10000]) {
      const times = [];
      for (let r = 0; r < runs; r++) times.push(await paint(n));
      const goal = n === 1000 ? ` (goal <= 50 ms: ${median(times) <= 50 ? 'met' : 'NOT met'})` : '';
      console.log(
        `answer to rows painted, ${n} results: median ${median(times).toFixed(1)} ms, ` +
          `min ${Math.min(...times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms over ${runs} runs${goal}`,
      );
    }

    // 10,000 rows are listed now; scroll the results region a step per frame for three seconds.
    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const region = document.querySelector('.velmo-results-scroll');
          const intervals = [];
          let last = performance.now();
          const end = last + 3000;
          let dir = 1;
          const step = (now) => {
            intervals.push(now - last);
            last = now;
            const max = region.scrollHeight - region.clientHeight;
            if (region.scrollTop >= max - 1) dir = -1;
            else if (region.scrollTop <= 0) dir = 1;
            region.scrollTop += dir * 120;
            if (now < end) requestAnimationFrame(step);
            else resolve(intervals.slice(1));
          };
          requestAnimationFrame(step);
        }),
    );
    const slow = frames.filter((f) => f > 16.7).length;
    const share = (100 * slow) / frames.length;
    // Frame intervals jitter around the refresh period; a frame that missed its refresh shows as
    // one of twice the period or more.
    const missed = frames.filter((f) => f > 25).length;
    const sorted = [...frames].sort((a, b) => a - b);
    console.log(
      `scrolling 10000 rows: ${frames.length} frames, ${slow} slower than 16.7 ms (${share.toFixed(1)} %), ` +
        `${missed} missed a refresh (> 25 ms, ${((100 * missed) / frames.length).toFixed(1)} %), ` +
        `median ${median(frames).toFixed(1)} ms, p95 ${sorted[Math.floor(0.95 * sorted.length)].toFixed(1)} ms, ` +
        `max ${sorted[sorted.length - 1].toFixed(1)} ms (goal under 5 %: ${share < 5 ? 'met' : 'NOT met'})`,
    );
  } finally {
    await browser.close();
    await app.stop();
    fs.rmSync(demo, { recursive: true, force: true });
  }
}

await main();
