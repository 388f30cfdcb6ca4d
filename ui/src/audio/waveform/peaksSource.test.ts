import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FileUnavailableError, type WaveformPeaks } from '../../sidecar/client';
import { fakeSidecar } from '../../test/fakeSidecar';
import { PeaksSource } from './peaksSource';

const PEAKS: WaveformPeaks = { channels: 1, peaks: [new Float32Array([0.1, 0.5])] };

function source(answers: Array<WaveformPeaks | Error>) {
  const t0 = Date.now();
  const asked: number[] = [];
  const sidecar = fakeSidecar({
    peaks: async () => {
      asked.push(Date.now() - t0);
      const a = answers.shift();
      if (a instanceof Error) throw a;
      return a!;
    },
  });
  const host = { gone: false, left: () => host.gone, arrived: vi.fn(), unavailable: vi.fn(), failed: vi.fn() };
  return { peaks: new PeaksSource(sidecar, 7, host), sidecar, host, asked };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the coarse peaks', () => {
  it.each([
    ['answer at once', [PEAKS], [0], 1, 0],
    ['after one failure, 200 ms later', [new Error('a'), PEAKS], [0, 200], 1, 0],
    ['after two failures, 400 ms after the second', [new Error('a'), new Error('b'), PEAKS], [0, 200, 600], 1, 0],
    ['give up after the third failure', [new Error('a'), new Error('b'), new Error('c'), PEAKS], [0, 200, 600], 0, 1],
  ])('%s', async (_what, answers, askedAt, arrived, failed) => {
    const { peaks, sidecar, host, asked } = source(answers);
    await peaks.fetch();
    await vi.advanceTimersByTimeAsync(5000);
    expect(asked).toEqual(askedAt);
    expect(sidecar.peaks.mock.calls.every(([id]) => id === 7)).toBe(true);
    expect(host.arrived).toHaveBeenCalledTimes(arrived);
    if (arrived) expect(host.arrived).toHaveBeenCalledWith(PEAKS);
    expect(host.failed).toHaveBeenCalledTimes(failed);
  });

  it('a file the sidecar says is missing is reported and not asked for again', async () => {
    const { peaks, sidecar, host } = source([new FileUnavailableError(7, 'missing'), PEAKS]);
    await peaks.fetch();
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.unavailable).toHaveBeenCalledWith('missing');
    expect(sidecar.peaks).toHaveBeenCalledTimes(1);
    expect(host.failed).not.toHaveBeenCalled();
  });

  it('no retry goes out once the view is left or the source cancelled', async () => {
    for (const end of ['left', 'cancel'] as const) {
      const { peaks, sidecar, host } = source([new Error('a'), PEAKS]);
      await peaks.fetch();
      if (end === 'left') host.gone = true;
      else peaks.cancel();
      await vi.advanceTimersByTimeAsync(5000);
      expect(sidecar.peaks).toHaveBeenCalledTimes(1);
      expect(host.arrived).not.toHaveBeenCalled();
    }
  });
});
