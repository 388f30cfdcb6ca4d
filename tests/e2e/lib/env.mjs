// Where the harness finds the application, the stand-in sidecar, the demo library and the artifact
// folder. tests/e2e/run sets these; a test file run on its own gets the same defaults.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const e2eDir = path.resolve(here, '..');
export const repoRoot = path.resolve(e2eDir, '..', '..');

export function appPath() {
  const p = process.env.VELMO_E2E_APP || path.join(repoRoot, 'build', 'bin', 'velmo');
  if (!fs.existsSync(p)) throw new Error(`velmo not found at ${p} (build it, or set VELMO_E2E_APP)`);
  return p;
}

/** The stand-in sidecar beside the application: <bin>/velmo-search-sidecar/velmo-search-sidecar. */
export function sidecarPath(app = appPath()) {
  return path.join(path.dirname(app), 'velmo-search-sidecar', 'velmo-search-sidecar');
}

export function artifactsDir() {
  const dir =
    process.env.VELMO_E2E_ARTIFACTS ||
    path.join(path.dirname(path.dirname(appPath())), 'test-artifacts', 'e2e');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** Debian's chromium, found on PATH. */
export function chromiumPath() {
  if (process.env.VELMO_E2E_CHROMIUM) return process.env.VELMO_E2E_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
        /* keep looking */
      }
    }
  }
  throw new Error('chromium not found on PATH (scripts/setup installs it)');
}
