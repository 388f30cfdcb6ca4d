// Starting and stopping `velmo --serve` for a test: its own data folder, its own port, the
// stand-in sidecar beside it and the demo library.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appPath } from './env.mjs';

const URL_LINE = /^VELMO_SERVE_URL=(http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64}))$/;

// Apps still running when this test process ends are not left behind.
const running = new Set();
process.on('exit', () => {
  for (const pid of running) signalGroup(pid, 'SIGKILL');
});

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    /* the group is gone */
  }
}

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/**
 * A copy of the application in a fresh folder, hard-linked where the file system allows, with
 * nothing beside it: the resources it looks for next to its executable are missing there.
 */
export function appWithoutResources() {
  const dir = makeTempDir('velmo-e2e-bare-');
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const target = path.join(dir, 'velmo');
  try {
    fs.linkSync(appPath(), target);
  } catch {
    fs.copyFileSync(appPath(), target);
    fs.chmodSync(target, 0o755);
  }
  return target;
}

/**
 * Starts `velmo --serve --port 0` and waits for its VELMO_SERVE_URL line.
 *   dataHome  XDG_DATA_HOME for the run (a fresh temp folder by default; pass one to keep data)
 *   exe       the executable to start (default: the built velmo)
 *   env       extra environment (a value of null removes the variable)
 *   args      extra arguments after --serve --port 0
 *   readyMs   how long to wait for the URL line
 * Returns an App: { url, origin, token, port, dataHome, stderr(), stop(), exited }.
 */
export async function startApp(options = {}) {
  const exe = options.exe || appPath();
  const dataHome = options.dataHome || makeTempDir('velmo-e2e-data-');
  const env = { ...process.env, XDG_DATA_HOME: dataHome };
  delete env.DISPLAY; // the browser host needs no display
  delete env.WAYLAND_DISPLAY;
  for (const [k, v] of Object.entries(options.env || {})) {
    if (v === null || v === undefined) delete env[k];
    else env[k] = String(v);
  }
  // Its own process group: a copy it relaunches stays in it, so stop() can end that one too, and
  // nothing the app signals can reach the test runner.
  const child = spawn(exe, ['--serve', '--port', '0', ...(options.args || [])], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let stderr = '';
  let stdout = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 200_000) stderr = stderr.slice(-100_000);
  });
  running.add(child.pid);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (error) => resolve({ code: null, signal: null, error }));
  });

  const readyMs = options.readyMs ?? 20_000;
  const match = await new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => {
      reject(new Error(`velmo printed no VELMO_SERVE_URL line within ${readyMs} ms\nstderr:\n${stderr.slice(-4000)}`));
    }, readyMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      stdout += d;
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl).replace(/\r$/, '');
        buffer = buffer.slice(nl + 1);
        const m = URL_LINE.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m);
          return;
        }
      }
    });
    exited.then(({ code, signal, error }) => {
      clearTimeout(timer);
      reject(
        new Error(
          `velmo ended before it listened (code ${code}, signal ${signal}${error ? `, ${error.message}` : ''})\n` +
            `stderr:\n${stderr.slice(-4000)}`,
        ),
      );
    });
  });

  const url = match[1];
  const app = {
    url,
    port: Number(match[2]),
    token: match[3],
    origin: `http://127.0.0.1:${match[2]}`,
    dataHome,
    exe,
    options,
    child,
    exited,
    stderr: () => stderr,
    stdout: () => stdout,
    /** Ends the run through SIGTERM (the same exit path as closing the window); resolves to its exit. */
    async stop(graceMs = 10_000) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const killer = setTimeout(() => signalGroup(child.pid, 'SIGKILL'), graceMs);
      const result = await exited;
      clearTimeout(killer);
      // A relaunched copy (same group) is ended the same way.
      signalGroup(child.pid, 'SIGTERM');
      running.delete(child.pid);
      return result;
    },
  };
  return app;
}

/** Stops `app` and starts it again on the same data folder (a relaunch keeps the user's data). */
export async function restartApp(app, overrides = {}) {
  await app.stop();
  return startApp({ ...app.options, ...overrides, dataHome: app.dataHome });
}

/** Calls a command over the bridge from Node, with the run's token. */
export async function invokeDirect(app, name, args = {}) {
  const res = await fetch(`${app.origin}/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const type = res.headers.get('content-type') || '';
  const body = type.includes('application/json') ? await res.json() : new Uint8Array(await res.arrayBuffer());
  return { status: res.status, body };
}
