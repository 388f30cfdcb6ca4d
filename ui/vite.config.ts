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
// network. Each family's licence (SIL Open Font License) is shipped beside its files, as
// fonts/<family>-OFL.txt.
const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const generatedPublic = path.join(here, '.generated-public');

const FONT_FILES: Array<[pkg: string, stem: string, weights: number[]]> = [
  ['@fontsource/dm-sans', 'dm-sans', [400, 500, 600, 700]],
  ['@fontsource/instrument-serif', 'instrument-serif', [400]],
  ['@fontsource/jetbrains-mono', 'jetbrains-mono', [400, 500]],
];

// Written beside and renamed, so a build running at the same time never reads half a file.
function copyInPlace(from: string, destDir: string, name: string): void {
  const tmp = path.join(destDir, `.${name}.${process.pid}.tmp`);
  copyFileSync(from, tmp);
  renameSync(tmp, path.join(destDir, name));
}

function copyFonts(): string {
  const dest = path.join(generatedPublic, 'fonts');
  mkdirSync(dest, { recursive: true });
  for (const [pkg, stem, weights] of FONT_FILES) {
    const root = path.dirname(require.resolve(`${pkg}/package.json`));
    const dir = path.join(root, 'files');
    copyInPlace(path.join(root, 'LICENSE'), dest, `${stem}-OFL.txt`);
    for (const subset of ['latin', 'latin-ext']) {
      for (const w of weights) {
        const name = `${stem}-${subset}-${w}-normal.woff2`;
        copyInPlace(path.join(dir, name), dest, name);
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
