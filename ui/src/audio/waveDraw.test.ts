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
  zoomReport,
} from './waveDraw';

function ctx(width: number, height: number) {
  const rects: Array<[number, number, number, number]> = [];
  const r3 = (v: number) => Math.round(v * 1000) / 1000;
  return {
    canvas: { width, height },
    rects,
    beginPath: vi.fn(),
    rect: (x: number, y: number, w: number, h: number) => rects.push([x, r3(y), w, r3(h)]),
    fill: vi.fn(),
  };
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

describe('bar renderer', () => {
  it('recovers the channel and first bucket from the placeholder slice', () => {
    const data = wave([
      [0.1, 0.2, 0.3, 0.4],
      [0.5, 0.6, 0.7, 0.8],
    ]);
    const ph = placeholderPeaks(2, 4);
    const c = ctx(2, 100);
    createBarRenderer(() => data, () => false)([ph[1].slice(2, 4)], c);
    // Channel 1, buckets 2 and 3: half-heights 35 and 40.
    expect(c.rects).toEqual([
      [0, 15, 1, 70],
      [1, 10, 1, 80],
    ]);
  });

  it('never raises a column for NaN, draws a covered silent bucket 1 px tall, normalises by the peak', () => {
    const data = wave([[NaN, 0, 0.1, 0.1]]);
    const c = ctx(4, 40);
    createBarRenderer(() => data, () => false)([placeholderPeaks(1, 4)[0]], c);
    expect(c.rects).toEqual([
      [1, 19.5, 1, 1],
      [2, 18, 1, 4],
      [3, 18, 1, 4],
    ]);
    const n = ctx(4, 40);
    createBarRenderer(() => data, () => true)([placeholderPeaks(1, 4)[0]], n);
    expect(n.rects[1]).toEqual([2, 0, 1, 40]);
    expect(n.fill).toHaveBeenCalledTimes(1);
  });

  it('keeps the largest bucket per column when buckets outnumber columns', () => {
    const data = wave([[0.1, 0.9, 0.2, 0.3]]);
    const c = ctx(2, 20);
    createBarRenderer(() => data, () => false)([placeholderPeaks(1, 4)[0]], c);
    expect(c.rects.map((r) => r[3])).toEqual([18, 6]);
  });

  it('draws nothing without data or on an empty canvas', () => {
    const c = ctx(0, 20);
    createBarRenderer(() => wave([[1]]), () => false)([placeholderPeaks(1, 1)[0]], c);
    createBarRenderer(() => undefined, () => false)([placeholderPeaks(1, 1)[0]], ctx(4, 4));
    expect(c.rects).toEqual([]);
  });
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
