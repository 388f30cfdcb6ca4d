import { describe, expect, it, vi } from 'vitest';
import type { WaveData } from './analysis';
import {
  createBarRenderer,
  createRedrawThrottle,
  formatPreciseTime,
  formatRulerTime,
  makeWaveWheelZoom,
  maxZoomStage,
  placeholderPeaks,
  solidColour,
  zoomReport,
} from './waveDraw';

const r3 = (v: number) => Math.round(v * 1000) / 1000;

/** A context that takes the filled path: its rectangles as drawn. */
function pathCtx(width: number, height: number) {
  const rects: Array<[number, number, number, number]> = [];
  const fill = vi.fn();
  return {
    ctx: { canvas: { width, height }, fillStyle: undefined as unknown, beginPath: vi.fn(), rect: (x: number, y: number, w: number, h: number) => rects.push([x, r3(y), w, r3(h)]), fill },
    rects: () => rects,
    drawn: () => fill.mock.calls.length,
  };
}

/**
 * A context with a plain fill colour, so the pixels are written directly: each column read back as
 * the rectangle its coverage makes, every drawn pixel checked to be the fill colour.
 */
function pixelCtx(width: number, height: number) {
  let image: Uint8ClampedArray | null = null;
  let puts = 0;
  const ctx = {
    canvas: { width, height },
    fillStyle: '#2a9db8',
    beginPath: vi.fn(),
    rect: () => {
      throw new Error('a plain colour is not drawn as a path');
    },
    fill: vi.fn(),
    createImageData: (w: number, h: number) => ({ data: (image = new Uint8ClampedArray(w * h * 4)) }),
    putImageData: () => void puts++,
  };
  const rects = () => {
    const out: Array<[number, number, number, number]> = [];
    if (!image) return out;
    for (let x = 0; x < width; x++) {
      let top: number | null = null;
      let cover = 0;
      for (let y = 0; y < height; y++) {
        const o = (y * width + x) * 4;
        const alpha = image[o + 3] / 255;
        if (alpha === 0) continue;
        expect([image[o], image[o + 1], image[o + 2]]).toEqual([0x2a, 0x9d, 0xb8]);
        if (top === null) top = y + 1 - alpha;
        cover += alpha;
      }
      if (top !== null) out.push([x, Math.round(top * 100) / 100, 1, Math.round(cover * 100) / 100]);
    }
    return out;
  };
  return { ctx, rects, drawn: () => puts };
}

function wave(channels: number[][]): WaveData {
  return {
    buckets: channels[0].length,
    channels: channels.map((c) => ({
      max: Float32Array.from(c),
      min: Float32Array.from(c, (v) => -v),
      peak: Math.max(...c.filter((v) => !Number.isNaN(v)).map(Math.abs), 0),
    })),
    trueMinMax: true,
    source: 'native',
  };
}

describe('zoom stages', () => {
  it.each([
    [800, 600, 40, 1959.7],
    [800, 1, 5, 1990.7],
    [1000, 0.1, 0, 10000],
  ])('container %i px, %f s: maximum stage %i', (width, duration, stage, pxPerSec) => {
    expect(maxZoomStage(width, duration)).toBe(stage);
    expect((width / duration) * 1.2 ** stage).toBeCloseTo(pxPerSec, 1);
  });

  it('reports the limits', () => {
    expect(zoomReport(5, 5)).toEqual({ stage: 5, multiplier: 1.2 ** 5, canZoomIn: false, canZoomOut: true });
    expect(zoomReport(0, 5)).toMatchObject({ canZoomIn: true, canZoomOut: false });
  });

  it('steps the wheel at a delta sum of 12, at most once per 60 ms', () => {
    let t = 0;
    const step = vi.fn();
    const wheel = makeWaveWheelZoom(step, () => t);
    wheel(-8);
    wheel(-8);
    expect(step).toHaveBeenCalledWith(1);
    t = 30;
    wheel(20);
    expect(step).toHaveBeenCalledTimes(1);
    t = 70;
    wheel(0);
    expect(step).toHaveBeenLastCalledWith(-1);
  });
});

describe.each([
  ['as a path (a colour the pixels cannot take)', pathCtx],
  ['into the pixels (a plain colour)', pixelCtx],
])('bar renderer, drawn %s', (_how, make) => {
  it('recovers the channel and first bucket from the placeholder slice', () => {
    const data = wave([
      [0.1, 0.2, 0.3, 0.4],
      [0.5, 0.6, 0.7, 0.8],
    ]);
    const ph = placeholderPeaks(2, 4);
    const c = make(2, 100);
    createBarRenderer(() => data, () => false)([ph[1].slice(2, 4)], c.ctx);
    // Channel 1, buckets 2 and 3: half-heights 35 and 40.
    expect(c.rects()).toEqual([
      [0, 15, 1, 70],
      [1, 10, 1, 80],
    ]);
  });

  it('never raises a column for NaN, draws a covered silent bucket 1 px tall, normalises by the peak', () => {
    const data = wave([[NaN, 0, 0.1, 0.1]]);
    const c = make(4, 40);
    createBarRenderer(() => data, () => false)([placeholderPeaks(1, 4)[0]], c.ctx);
    expect(c.rects()).toEqual([
      [1, 19.5, 1, 1],
      [2, 18, 1, 4],
      [3, 18, 1, 4],
    ]);
    const n = make(4, 40);
    createBarRenderer(() => data, () => true)([placeholderPeaks(1, 4)[0]], n.ctx);
    expect(n.rects()[1]).toEqual([2, 0, 1, 40]);
    expect(n.drawn()).toBe(1);
  });

  it('keeps the largest bucket per column when buckets outnumber columns', () => {
    const data = wave([[0.1, 0.9, 0.2, 0.3]]);
    const c = make(2, 20);
    createBarRenderer(() => data, () => false)([placeholderPeaks(1, 4)[0]], c.ctx);
    expect(c.rects().map((r) => r[3])).toEqual([18, 6]);
  });

  it('draws nothing without data or on an empty canvas', () => {
    const c = make(0, 20);
    createBarRenderer(() => wave([[1]]), () => false)([placeholderPeaks(1, 1)[0]], c.ctx);
    const d = make(4, 4);
    createBarRenderer(() => undefined, () => false)([placeholderPeaks(1, 1)[0]], d.ctx);
    expect([c.drawn(), d.drawn()]).toEqual([0, 0]);
  });
});

describe('fill colours', () => {
  it.each([
    ['#2a9db8', [42, 157, 184, 1]],
    ['rgba(212, 113, 58, 0.25)', [212, 113, 58, 0.25]],
    ['rgb(1, 2, 3)', [1, 2, 3, 1]],
    [{ gradient: true }, null],
    ['hsl(10, 20%, 30%)', null],
  ])('%s', (style, colour) => expect(solidColour(style)).toEqual(colour));
});

describe('time forms', () => {
  it.each([
    [65, '1:05'],
    [1.5, '0:01.5'],
    [0, '0:00'],
    [-3, '0:00'],
    [59.999, '1:00'],
  ])('ruler %f reads %s', (s, text) => expect(formatRulerTime(s)).toBe(text));

  it('precise time', () => {
    expect(formatPreciseTime(61.5)).toBe('1:01.500');
    expect(formatPreciseTime(0.0004)).toBe('0:00.000');
  });
});

describe('redraw throttle', () => {
  it('redraws at most once per interval, the last request served at its end', () => {
    vi.useFakeTimers();
    let t = 0;
    const redraw = vi.fn();
    const th = createRedrawThrottle(redraw, 150, () => t);
    th.request();
    expect(redraw).toHaveBeenCalledTimes(1);
    t = 50;
    th.request();
    t = 100;
    th.request();
    expect(redraw).toHaveBeenCalledTimes(1);
    t = 150;
    vi.advanceTimersByTime(100);
    expect(redraw).toHaveBeenCalledTimes(2);
    th.request();
    th.cancel();
    vi.advanceTimersByTime(500);
    expect(redraw).toHaveBeenCalledTimes(2);
    vi.useRealTimers();
  });
});
