/// <reference types="vitest/config" />
import { copyFileSync, mkdirSync, renameSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The page's fonts are bundled: the woff2 files of the three families (latin and latin-ext subsets)
// are copied from the installed font packages into a generated public folder, which the build copies
// to /fonts/ and the development server serves from there. The page never fetches a font from the
// network.
const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const generatedPublic = path.join(here, '.generated-public');

const FONT_FILES: Array<[pkg: string, stem: string, weights: number[]]> = [
  ['@fontsource/dm-sans', 'dm-sans', [400, 500, 600, 700]],
  ['@fontsource/instrument-serif', 'instrument-serif', [400]],
  ['@fontsource/jetbrains-mono', 'jetbrains-mono', [400, 500]],
];

function copyFonts(): string {
  const dest = path.join(generatedPublic, 'fonts');
  mkdirSync(dest, { recursive: true });
  for (const [pkg, stem, weights] of FONT_FILES) {
    const dir = path.join(path.dirname(require.resolve(`${pkg}/package.json`)), 'files');
    for (const subset of ['latin', 'latin-ext']) {
      for (const w of weights) {
        const name = `${stem}-${subset}-${w}-normal.woff2`;
        // Written beside and renamed, so a build running at the same time never reads half a file.
        const tmp = path.join(dest, `.${name}.${process.pid}.tmp`);
        copyFileSync(path.join(dir, name), tmp);
        renameSync(tmp, path.join(dest, name));
      }
    }
  }
  return generatedPublic;
}

export default defineConfig(({ mode }) => ({
  plugins: [react(), tailwindcss()],
  base: '/',
  publicDir: mode === 'test' ? false : copyFonts(),
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
}));
