// The waveform view and its selection reach past wavesurfer's public interface in two places: the
// renderer's progress drawing (the cursor moves without a media seek on every display frame) and a
// region's edge update (the page corrects each edge move before it is applied). The package is
// pinned to one exact version for that; this test fails when that version is changed or the two
// members are gone or change their shape.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import WaveSurfer from 'wavesurfer.js';
import RegionsPlugin from 'wavesurfer.js/dist/plugins/regions.js';

const PINNED = '7.9.9';

describe('wavesurfer internals the page relies on', () => {
  it('the package is pinned to the one exact version, and that version is installed', () => {
    const manifest = JSON.parse(readFileSync(path.resolve(__dirname, '../../package.json'), 'utf8'));
    expect(manifest.dependencies['wavesurfer.js']).toBe(PINNED);
    const installed = JSON.parse(readFileSync(path.resolve(__dirname, '../../node_modules/wavesurfer.js/package.json'), 'utf8'));
    expect(installed.version).toBe(PINNED);
  });

  it("the renderer draws progress without a seek, and a region's edge update takes (dx, side)", () => {
    // jsdom has no media queries; the renderer asks one for the pixel ratio.
    window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as never;
    const container = document.createElement('div');
    document.body.appendChild(container);
    const regions = RegionsPlugin.create();
    const ws = WaveSurfer.create({ container, peaks: [[0, 0.5, 1, 0.5]], duration: 4, plugins: [regions] });
    try {
      const renderer = (ws as unknown as { renderer?: { renderProgress?: unknown } }).renderer;
      expect(typeof renderer?.renderProgress).toBe('function');
      expect((renderer!.renderProgress as (...a: unknown[]) => void).length).toBe(2);

      const region = regions.addRegion({ start: 1, end: 2 });
      const update = (region as unknown as { _onUpdate?: unknown })._onUpdate;
      expect(typeof update).toBe('function');
      expect((update as (...a: unknown[]) => void).length).toBe(2);
      // The selection replaces this member on each region and emits the region's own "update" with the edge.
      expect(typeof (region as unknown as { emit?: unknown }).emit).toBe('function');
    } finally {
      ws.destroy();
      container.remove();
    }
  });
});
