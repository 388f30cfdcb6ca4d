#!/usr/bin/env node
// Front-end figures: the initial JavaScript as the executable embeds it (compressed), and the time
// from navigation to the main screen's first frame in Debian's chromium against `velmo --serve`
// with warm caches. The app starts with a library (the stand-in's demo library), so the frame timed
// is the main screen with its results, not the first-run screen.
//
//   node bench/ui/ui-bench.mjs [path-to-velmo] [--dist <built assets>] [--runs 10]
//
// The built assets are found where the build puts them (<build>/ui-dist beside the executable's
// bin/ folder), else in ui/dist from a plain `npm run build`; --dist names another folder.
//
// Uses the end-to-end harness (tests/e2e/lib) and its playwright-core install.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import zlib from 'node:zlib';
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
function findDist() {
  const given = opt('--dist', null);
  if (given) return path.resolve(given);
  const candidates = [path.join(path.dirname(path.dirname(velmo)), 'ui-dist'), path.join(repo, 'build', 'ui-dist'), path.join(repo, 'ui', 'dist')];
  return candidates.find((d) => fs.existsSync(path.join(d, 'index.html'))) ?? candidates[0];
}
const dist = findDist();
const runs = Number(opt('--runs', '10'));

const KB = 1000;

function initialScripts(distDir) {
  const html = fs.readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const refs = new Set();
  for (const m of html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"/g)) refs.add(m[1]);
  for (const m of html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)) refs.add(m[1]);
  return [...refs].map((r) => path.join(distDir, r.replace(/^\//, '')));
}

function sizeFigures() {
  if (!fs.existsSync(path.join(dist, 'index.html'))) {
    console.log(`initial JavaScript: no built assets at ${dist} (build the application, or pass --dist)`);
    return;
  }
  let raw = 0;
  let br = 0;
  let gz = 0;
  for (const file of initialScripts(dist)) {
    const bytes = fs.readFileSync(file);
    raw += bytes.length;
    br += zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    gz += zlib.gzipSync(bytes, { level: 9 }).length;
  }
  console.log(
    `initial JavaScript (${path.relative(process.cwd(), dist) || dist}): ${(raw / KB).toFixed(1)} KB raw, ${(br / KB).toFixed(1)} KB brotli, ${(gz / KB).toFixed(1)} KB gzip ` +
      `(goal <= 200 KB compressed: ${br <= 200 * KB ? 'met' : 'NOT met'})`,
  );
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function renderFigures() {
  if (!fs.existsSync(velmo)) {
    console.log(`first render: no application at ${velmo}`);
    return;
  }
  process.env.VELMO_E2E_APP = velmo;
  const { startApp, launchBrowser, sidecarPath } = await import(path.join(repo, 'tests', 'e2e', 'lib', 'harness.mjs'));
  const demo = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-ui-bench-'));
  execFileSync(sidecarPath(), ['--generate-demo-library', path.join(demo, 'lib')], { stdio: 'ignore' });
  const app = await startApp({ env: { VELMO_STANDIN_DEMO_LIBRARY: path.join(demo, 'lib') } });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    // Marks the first frame in which the main screen's title is on screen.
    await page.addInitScript(() => {
      const w = window;
      w.__velmoFirstMain = null;
      const seen = () => {
        if (w.__velmoFirstMain !== null || !document.querySelector('.velmo-app-title') || !document.querySelector('.velmo-result-row')) return false;
        requestAnimationFrame(() => {
          if (w.__velmoFirstMain === null) w.__velmoFirstMain = performance.now();
        });
        return true;
      };
      new MutationObserver((_m, obs) => {
        if (seen()) obs.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    const measure = async (first) => {
      if (first) await page.goto(app.url);
      else await page.reload();
      await page.waitForFunction(() => window.__velmoFirstMain !== null, null, { timeout: 30_000 });
      // When the page's scripts had arrived: the split between the host's asset delivery and the
      // page's own start.
      return page.evaluate(() => {
        const scripts = performance
          .getEntriesByType('resource')
          .filter((r) => r.initiatorType === 'script' || /\.js(\?|$)/.test(r.name));
        const arrived = scripts.length ? Math.max(...scripts.map((r) => r.responseEnd)) : 0;
        return { frame: window.__velmoFirstMain, scripts: arrived };
      });
    };
    const cold = (await measure(true)).frame; // also warms the sidecar and the browser cache
    const times = [];
    const scripts = [];
    for (let i = 0; i < runs; i++) {
      const m = await measure(false);
      times.push(m.frame);
      scripts.push(m.scripts);
    }
    times.sort((a, b) => a - b);
    scripts.sort((a, b) => a - b);
    const p90 = percentile(times, 90);
    console.log(
      `navigation to first main-screen frame with results: first load ${cold.toFixed(0)} ms; warm p50 ${percentile(times, 50).toFixed(0)} ms, ` +
        `p90 ${p90.toFixed(0)} ms, p99 ${percentile(times, 99).toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms over ${runs} reloads ` +
        `(scripts arrived at p90 ${percentile(scripts, 90).toFixed(0)} ms) ` +
        `(goal <= 300 ms warm at p90: ${p90 <= 300 ? 'met' : 'NOT met'})`,
    );
  } finally {
    await browser.close();
    await app.stop();
    fs.rmSync(demo, { recursive: true, force: true });
  }
}

sizeFigures();
await renderFigures();
