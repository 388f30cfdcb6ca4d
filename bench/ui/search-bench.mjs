#!/usr/bin/env node
// Results-list figures in Debian's chromium against `velmo --serve`: the time from the sidecar's
// search answer to the frame that shows the new answer's rows in view (50, 1,000 and 10,000 results,
// and 50 results arriving while the list is scrolled down a long answer; p50 to p99 and the worst
// run), and, while 10,000 rows scroll, the share of frames that took longer than
// 1.5 refresh periods and the long tasks, for each of several runs and the worst of them.
//
//   node bench/ui/search-bench.mjs [path-to-velmo] [--runs 20] [--scroll-runs 3] [--random-phase]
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
const runs = Number(opt('--runs', '20'));
// Within one browser launch the answers tend to come at the same point of the refresh period, so
// one set's figures hold for about one arrival phase. With --random-phase each answer is held back
// by a random part of a period, so the runs of a set cover every phase.
const randomPhase = args.includes('--random-phase');

// Every answer has its own ids, so the rows of one answer can never pass for the next one's.
const idBase = (answer) => 1_000_000 + answer * 20_000;

function resultRows(n, answerNo) {
  const rows = [];
  for (let i = 0; i < n; i++) {
    const rel = `Bench/a${answerNo}/Sound_${String(i).padStart(5, '0')}.wav`;
    rows.push({
      id: idBase(answerNo) + i,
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

const percentile = (xs, p) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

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
    let answer = resultRows(1, 0);
    await page.route(/\/search\/text$/, async (route) => {
      if (randomPhase) await new Promise((resolve) => setTimeout(resolve, Math.random() * 16.7));
      return route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: answer });
    });
    // Notes when the page's fetch of a search answer resolves (the answer has arrived).
    await page.addInitScript(() => {
      const w = window;
      const original = w.fetch.bind(w);
      w.fetch = async (input, init) => {
        const response = await original(input, init);
        if (String(typeof input === 'string' ? input : input.url).endsWith('/search/text')) {
          w.__benchAnswer = performance.now();
          // The body follows the headers in tasks of its own: notes when the page has it parsed.
          const json = response.json.bind(response);
          response.json = async () => {
            const value = await json();
            w.__benchBody = performance.now();
            return value;
          };
        }
        return response;
      };
    });
    await page.goto(app.url, { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('.velmo-result-row', { timeout: 60_000 });
    const input = page.locator('input.velmo-search-input');

    let answerNo = 0;
    // One search answered with n rows; resolves to the time from the answer's arrival to the end of
    // the first frame that shows rows of that answer.
    const paint = async (n) => {
      answerNo++;
      answer = resultRows(n, answerNo);
      const first = idBase(answerNo);
      await page.evaluate(
        ({ count, firstId }) => {
          const w = window;
          w.__benchAnswer = null;
          w.__benchBody = null;
          w.__benchPainted = null;
          w.__benchFrames = [];
          // The new answer is on screen when the list holds its count and the rows laid out across
          // the visible part of the results region are all rows of that answer, with no gap (a
          // window of rows not drawn yet leaves one).
          const shown = () => {
            const region = document.querySelector('.velmo-results-scroll');
            const list = region?.querySelector('.velmo-results-list');
            if (!list || list.getAttribute('data-row-count') !== String(count)) return false;
            const r = region.getBoundingClientRect();
            const l = list.getBoundingClientRect();
            const top = Math.max(r.top, l.top);
            const bottom = Math.min(r.bottom, l.bottom);
            let reached = top;
            for (const row of list.querySelectorAll('.velmo-result-row')) {
              const b = row.getBoundingClientRect();
              if (b.bottom <= top || b.top >= bottom) continue;
              const id = Number(row.getAttribute('data-file-id'));
              if (id < firstId || id >= firstId + count || b.top > reached + 8) return false;
              reached = Math.max(reached, b.bottom);
            }
            return reached >= bottom - 8;
          };
          // Each frame is looked at once it is laid out, after every animation-frame callback of the
          // page (a new resize observer reports once, after the frame's layout): the frame that
          // shows the answer is the one being drawn then, and a task posted there at the highest
          // priority runs as soon as that frame is done (not after the page's own queued tasks).
          const check = () => {
            w.__benchFrames.push(performance.now());
            const observer = new ResizeObserver(() => {
              observer.disconnect();
              if (w.__benchAnswer !== null && shown()) {
                const done = () => {
                  w.__benchPainted = performance.now();
                };
                if (w.scheduler?.postTask) void w.scheduler.postTask(done, { priority: 'user-blocking' });
                else {
                  const channel = new MessageChannel();
                  channel.port1.onmessage = done;
                  channel.port2.postMessage(null);
                }
                return;
              }
              requestAnimationFrame(check);
            });
            observer.observe(document.documentElement);
          };
          requestAnimationFrame(check);
        },
        { count: n, firstId: first },
      );
      await input.fill(`bench${answerNo}`);
      await page.waitForFunction(() => window.__benchPainted !== null, null, { timeout: 120_000 });
      return page.evaluate(() => {
        const w = window;
        return {
          ms: w.__benchPainted - w.__benchAnswer,
          body: w.__benchBody - w.__benchAnswer,
          // A frame began after the headers and before the body was in: it could not show the rows.
          between: w.__benchFrames.some((t) => t > w.__benchAnswer && t < w.__benchBody),
        };
      });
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
    // An answer that arrives while the list is scrolled down a long answer (the page returns the
    // list to the top for a new result set).
    const scrolledPaint = async (n) => {
      await paint(1000);
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const region = document.querySelector('.velmo-results-scroll');
            region.scrollTop = region.scrollHeight / 2;
            requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 100)));
          }),
      );
      return paint(n);
    };
    // Goals are judged at p95 of every run (the worst case is printed beside it).
    const cases = [
      { label: '50 results', n: 50, goal: 20, run: () => paint(50) },
      { label: '50 results, the list scrolled down a long answer', n: 50, goal: 20, run: () => scrolledPaint(50) },
      { label: '1000 results', n: 1000, goal: 50, run: () => paint(1000) },
      { label: '10000 results', n: 10000, run: () => paint(10000) },
    ];
    for (const c of cases) {
      const results = [];
      for (let r = 0; r < runs; r++) results.push(await c.run());
      const times = results.map((r) => r.ms);
      const at = (p) => percentile(times, p).toFixed(1);
      const p95 = percentile(times, 95);
      const goal = c.goal !== undefined ? ` (goal p95 <= ${c.goal} ms: ${p95 <= c.goal ? 'met' : 'NOT met'})` : '';
      console.log(
        `answer to rows painted, ${c.label}: p50 ${at(50)} ms, p90 ${at(90)} ms, p95 ${at(95)} ms, p99 ${at(99)} ms, ` +
          `max ${Math.max(...times).toFixed(1)} ms over ${runs} runs${goal}`,
      );
      // The answer's headers and its body reach the page in separate tasks; a frame drawn between
      // them cannot show the rows, which then wait for the next refresh whatever the page does.
      const between = results.filter((r) => r.between).map((r) => r.ms);
      const others = results.filter((r) => !r.between).map((r) => r.ms);
      const bodies = results.map((r) => r.body);
      const worst = (xs) => (xs.length ? Math.max(...xs).toFixed(1) : '-');
      console.log(
        `  ${between.length} of ${runs} runs had a frame begin between the answer's headers and its parsed body` +
          (between.length ? ` (worst ${worst(between)} ms)` : '') +
          `; the other runs: p95 ${others.length ? percentile(others, 95).toFixed(1) : '-'} ms, max ${worst(others)} ms; ` +
          `the body parsed after the headers: p50 ${percentile(bodies, 50).toFixed(1)} ms, max ${worst(bodies)} ms`,
      );
    }

    // Frame intervals of the page, idle and while 10,000 rows scroll a step per frame; long tasks
    // (over 50 ms on the main thread) are counted by the browser.
    const frameRun = (scroll, ms) =>
      page.evaluate(
        ({ scroll, ms }) =>
          new Promise((resolve) => {
            const region = document.querySelector('.velmo-results-scroll');
            const longTasks = [];
            const observer = new PerformanceObserver((list) => {
              for (const e of list.getEntries()) longTasks.push(e.duration);
            });
            observer.observe({ type: 'longtask' });
            const intervals = [];
            let last = null;
            let end = null;
            let dir = 1;
            const step = (now) => {
              if (last !== null) intervals.push(now - last);
              last = now;
              end ??= now + ms;
              if (scroll) {
                const max = region.scrollHeight - region.clientHeight;
                if (region.scrollTop >= max - 1) dir = -1;
                else if (region.scrollTop <= 0) dir = 1;
                region.scrollTop += dir * 120;
              }
              if (now < end) requestAnimationFrame(step);
              else {
                observer.disconnect();
                resolve({ intervals, longTasks });
              }
            };
            requestAnimationFrame(step);
          }),
        { scroll, ms },
      );
    const idle = await frameRun(false, 1000);
    // The refresh period: the median interval of the idle page.
    const period = percentile(idle.intervals, 50);
    const slowShare = (xs) => (100 * xs.filter((f) => f > 1.5 * period).length) / xs.length;
    // Several scroll runs; the goal is judged on the worst of them.
    const scrollRuns = Number(opt('--scroll-runs', '3'));
    let worst = 0;
    for (let r = 0; r < scrollRuns; r++) {
      const scrolled = await frameRun(true, 3000);
      const frames = scrolled.intervals;
      const slow = frames.filter((f) => f > 1.5 * period).length;
      const share = (100 * slow) / frames.length;
      worst = Math.max(worst, share);
      const longTotal = scrolled.longTasks.reduce((a, b) => a + b, 0);
      console.log(
        `scrolling 10000 rows, run ${r + 1}: ${frames.length} frames, refresh period ${period.toFixed(1)} ms, ` +
          `${slow} over 1.5 periods (${share.toFixed(2)} %; idle page ${slowShare(idle.intervals).toFixed(2)} %), ` +
          `p90 interval ${percentile(frames, 90).toFixed(1)} ms, p95 ${percentile(frames, 95).toFixed(1)} ms, ` +
          `p99 ${percentile(frames, 99).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms, ` +
          `${scrolled.longTasks.length} long tasks (${longTotal.toFixed(0)} ms)`,
      );
    }
    console.log(`scrolling 10000 rows, worst of ${scrollRuns} runs: ${worst.toFixed(2)} % over 1.5 periods (goal under 1 %: ${worst < 1 ? 'met' : 'NOT met'})`);
  } finally {
    await browser.close();
    await app.stop();
    fs.rmSync(demo, { recursive: true, force: true });
  }
}

await main();
