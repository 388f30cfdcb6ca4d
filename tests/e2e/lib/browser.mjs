// Debian's chromium through playwright-core: a fresh profile per browser, headless, no network
// chatter of its own.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { artifactsDir, chromiumPath } from './env.mjs';
import { makeTempDir } from './app.mjs';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Launches chromium with a fresh user data folder; close() removes the folder again. */
export async function launchBrowser() {
  const userDataDir = makeTempDir('velmo-e2e-chromium-');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1200, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the app's page in a new tab and starts collecting what goes wrong in it.
 * Returns { page, errors } where errors holds console errors and uncaught page errors as texts.
 * `init` (a function) runs in the page before any of its own scripts.
 */
export async function openPage(browser, app, { waitFor = 'load', init = null } = {}) {
  const page = await browser.context.newPage();
  const errors = collectErrors(page);
  if (init) await page.addInitScript(init);
  await page.goto(app.url, { waitUntil: waitFor });
  return { page, errors };
}

// Chromium logs every answer that is not 2xx; a command's rejection (422) is an ordinary answer.
const REJECTION_LOG = /^Failed to load resource: the server responded with a status of 422\b/;

/** Console errors and uncaught exceptions of `page`, as they happen (command rejections aside). */
export function collectErrors(page) {
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !REJECTION_LOG.test(msg.text())) errors.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
  return errors;
}

/** Saves a full-page screenshot as <artifacts>/<name>.png and returns its path. */
export async function saveScreenshot(page, name) {
  const file = path.join(artifactsDir(), `${name.replace(/[^A-Za-z0-9._-]+/g, '_')}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

/** Calls a command through the page's own origin, with the token the run handed out. */
export async function invokeInPage(page, app, name, args = {}) {
  return page.evaluate(
    async ({ name, args, token }) => {
      const res = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      let body = text;
      try {
        body = JSON.parse(text);
      } catch {
        /* not JSON */
      }
      return { status: res.status, body };
    },
    { name, args, token: app.token },
  );
}
