import { beforeEach, describe, expect, it, vi } from 'vitest';
import { WebLogger } from '../diagnostics/webLogger';
import { SidecarClient } from '../sidecar/client';

import { FakeBridge } from '../test/fakeBridge';
import {
  exportErrorText,
  exportFileName,
  needsRender,
  regionCacheConfig,
  regionRenderKey,
  RegionCache,
} from './regionCache';

let fake = new FakeBridge();

let regions: RegionCache;

beforeEach(() => {
  fake = new FakeBridge();
  fake.handle('diag_ingest', () => null);
  regions = new RegionCache(fake, new SidecarClient(fake), new WebLogger(fake));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('names and keys', () => {
  it.each([
    ['C:\\SFX\\Door Slam (Wood) ä.wav', [42, 0, 5300, 1.5, true, 0], 'Door_Slam_Wood_a_0-5300_r1.5_c6cd0a34.wav'],
    ['D:/lib/CON.wav', [7, 100, 900, 1, true, -3], '_CON_100-900_p-3_a4f28ffe.wav'],
    ['###.flac', [1, 0, 1, 1, true, 0], 'source_0-1_60382333.wav'],
  ])('%s', (sourcePath, k, name) => {
    const [id, s, e, rate, pp, pitch] = k as [number, number, number, number, boolean, number];
    const key = regionRenderKey(id, s, e, rate, pp, pitch);
    expect(exportFileName({ sourcePath, startMs: s, endMs: e, rate, pitchSemitones: pitch, identityKey: key })).toBe(name);
  });

  it('cuts a long stem so that the name has at most 116 characters', () => {
    const name = exportFileName({ sourcePath: 'x'.repeat(300) + '.wav', startMs: 0, endMs: 1, rate: 1, pitchSemitones: 0, identityKey: 'k' });
    expect(name).toHaveLength(116);
  });

  it('needs a render for a speed or a kept-pitch shift only', () => {
    expect(needsRender(1, true, 3)).toBe(true);
    expect(needsRender(1, false, 5)).toBe(false);
    expect(needsRender(1.5, true, 0)).toBe(true);
  });

  it('tells export failures by class', () => {
    expect(exportErrorText({ code: 'write_names_exhausted' })).toBe("Velmo couldn't save the export file");
    expect(exportErrorText(new Error('x'))).toBe("Velmo couldn't prepare this export");
  });
});

describe('RegionCache.render', () => {
  it('renders once for two requests at once, and again when the cached file left the disk', async () => {
    let n = 0;
    fake.handle('render_region_wav_native', async () => `/cache/regions/r${++n}.wav`);
    let gone = false;
    fake.handle('missing_source_paths', ({ paths }) => (gone ? paths : []));
    const [a, b] = await Promise.all([regions.render(1, 0, 500, 1, true, 0, '/a.wav'), regions.render(1, 0, 500, 1, true, 0, '/a.wav')]);
    expect(a).toBe(b);
    expect(fake.callsOf('render_region_wav_native')).toHaveLength(1);
    expect(await regions.render(1, 0, 500, 1, true, 0, '/a.wav')).toBe(a);
    gone = true;
    expect(await regions.render(1, 0, 500, 1, true, 0, '/a.wav')).toBe('/cache/regions/r2.wav');
    expect(fake.callsOf('render_region_wav_native')[0].args).toMatchObject({ key: '1|0|500|1|1|0', name: expect.stringMatching(/^a_0-500_[0-9a-f]{8}\.wav$/) });
  });

  it('fails with the typed export error and leaves nothing cached; evicts the least recently used', async () => {
    fake.handle('render_region_wav_native', () => Promise.reject({ code: 'decode_failed', message: 'nope' }));
    await expect(regions.render(1, 0, 5, 1, true, 0, '/a.wav')).rejects.toMatchObject({ name: 'RegionExportError', code: 'decode_failed' });
    fake.handle('render_region_wav_native', async ({ key }) => `/r/${key}.wav`);
    fake.handle('missing_source_paths', () => []);
    const renders = () => fake.callsOf('render_region_wav_native').length;
    const max = regionCacheConfig.maxEntries;
    for (let i = 0; i < max; i++) await regions.render(i, 0, 5, 1, true, 0, '/a.wav');
    // Using entry 0 again makes entry 1 the least recently used: one more render evicts 1 alone.
    let before = renders();
    await regions.render(0, 0, 5, 1, true, 0, '/a.wav');
    await regions.render(max, 0, 5, 1, true, 0, '/a.wav');
    expect(renders()).toBe(before + 1);
    before = renders();
    for (const i of [0, ...Array.from({ length: max - 1 }, (_, k) => k + 2)]) await regions.render(i, 0, 5, 1, true, 0, '/a.wav');
    expect(renders()).toBe(before);
    await regions.render(1, 0, 5, 1, true, 0, '/a.wav');
    expect(renders()).toBe(before + 1);
  });
});
