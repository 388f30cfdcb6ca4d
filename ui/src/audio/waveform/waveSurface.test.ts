import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('wavesurfer.js', async () => ({ default: (await import('../../test/fakeWaveSurfer')).FakeWaveSurfer }));
vi.mock('wavesurfer.js/dist/plugins/regions.js', async () => ({ default: (await import('../../test/fakeWaveSurfer')).FakePlugin }));
vi.mock('wavesurfer.js/dist/plugins/timeline.js', async () => ({ default: (await import('../../test/fakeWaveSurfer')).FakePlugin }));
import type { WaveData } from '../analysis';
import { zoomConfig } from '../waveDraw';
import { FakeWaveSurfer } from '../../test/fakeWaveSurfer';
import { WaveSurface } from './waveSurface';

const data = (channels: number, buckets: number): WaveData => ({
  buckets,
  channels: Array.from({ length: channels }, () => ({ max: new Float32Array(buckets), min: new Float32Array(buckets), peak: 0 })),
  trueMinMax: true,
  source: 'native',
});

function built() {
  const host = { gone: false, props: { current: { fileId: 7 } }, left: () => host.gone, selection: () => null, shown: () => undefined, ready: vi.fn(), seek: vi.fn() };
  const surface = new WaveSurface(host);
  surface.build(document.createElement('div'), 1, 2, data(1, 64));
  const ws = FakeWaveSurfer.instances.at(-1)!;
  const redraws = vi.spyOn(ws, 'setOptions');
  const swaps = vi.spyOn(ws, 'load');
  return { surface, host, redraws, swaps };
}

beforeEach(() => {
  FakeWaveSurfer.instances = [];
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the drawn wave', () => {
  it('redraws new data of the same shape at most once per throttle period, the last request included', async () => {
    const { surface, redraws, swaps } = built();
    for (let i = 0; i < 5; i++) surface.show(data(1, 64));
    expect(redraws).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(zoomConfig.redrawMs - 1);
    surface.show(data(1, 64));
    expect(redraws).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(redraws).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(10 * zoomConfig.redrawMs);
    expect(redraws).toHaveBeenCalledTimes(2);
    expect(redraws.mock.calls.every(([o]) => Object.keys(o).length === 0)).toBe(true);
    expect(swaps).not.toHaveBeenCalled();
  });

  it('data of another shape swaps the placeholder at once instead of redrawing', () => {
    const { surface, redraws, swaps } = built();
    surface.show(data(2, 64));
    surface.show(data(2, 128));
    const shapes = swaps.mock.calls.map((c) => (c as unknown[])[1] as Array<ArrayLike<number>>).map((peaks) => [peaks.length, peaks[0].length]);
    expect(shapes).toEqual([
      [2, 64],
      [2, 128],
    ]);
    expect(redraws).not.toHaveBeenCalled();
  });

  it('a redraw still pending is dropped when the view is left or cancelled', async () => {
    for (const end of ['left', 'cancel'] as const) {
      const { surface, host, redraws } = built();
      surface.show(data(1, 64));
      surface.show(data(1, 64));
      if (end === 'left') host.gone = true;
      else surface.cancel();
      await vi.advanceTimersByTimeAsync(10 * zoomConfig.redrawMs);
      expect(redraws).toHaveBeenCalledTimes(1);
    }
  });
});
