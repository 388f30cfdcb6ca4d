import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  createDetailWatchdog,
  detailStateChanged,
  detailStateOf,
  mergeWaveDetail,
  openAnalysisStream,
  parseAnalysisBuffer,
  peaksToWaveData,
  shownWaveData,
  type AnalysisSnapshot,
} from './analysis';
import { analysisBuffer, type BufferFields } from '../test/analysisBuffer';

const snap = (fields: BufferFields) => parseAnalysisBuffer(analysisBuffer(fields)) as AnalysisSnapshot;

afterEach(() => vi.useRealTimers());

describe('parseAnalysisBuffer', () => {
  it('reads unaligned floats, the bitmap, the failure text and exact u64 values', () => {
    const big = 2n ** 52n + 3n;
    const s = snap({ gen: big, revision: 9, flags: 3, text: 'bad', channels: 2, buckets: 9, done: [true, false, true, false, false, false, false, false, true] });
    expect(s.gen).toBe(Number(big));
    expect(s.revision).toBe(9);
    expect(s.complete).toBe(true);
    expect(s.failed).toBe('bad');
    expect(s.done).toEqual([true, false, true, false, false, false, false, false, true]);
    expect(s.min[1][2]).toBeCloseTo(1 - 0.3, 6);
    expect(s.max[0][8]).toBeCloseTo(0.9, 6);
    expect(s.rms[1][0]).toBeCloseTo(1.05, 6);
  });

  it('an empty failure text with the failed flag still counts as failed', () => {
    expect(snap({ gen: 5, flags: 2 }).failed).toBe('');
    expect(snap({ gen: 5, flags: 0 }).failed).toBeNull();
  });

  it.each([
    ['gen 0 (no analysis for the asked gen)', { gen: 0, flags: 4 }],
    ['a truncated full form', { gen: 5, truncate: 1 }],
    ['zero buckets', { gen: 5, buckets: 0 }],
  ])('ignores %s', (_l, fields) => {
    expect(parseAnalysisBuffer(analysisBuffer(fields as BufferFields))).toBeUndefined();
  });

  it('ignores a wrong magic or version and anything shorter than 54 bytes', () => {
    const b = analysisBuffer({ gen: 5 });
    new DataView(b).setUint16(4, 2, true);
    expect(parseAnalysisBuffer(b)).toBeUndefined();
    expect(parseAnalysisBuffer(new ArrayBuffer(53))).toBeUndefined();
  });

  it('reads the unchanged form', () => {
    expect(parseAnalysisBuffer(analysisBuffer({ gen: 5, revision: 4, flags: 5 }))).toEqual({
      gen: 5,
      revision: 4,
      frames: 1000,
      coveredFrames: 500,
      complete: true,
      unchanged: true,
    });
  });
});

describe('openAnalysisStream', () => {
  it('keeps one fetch in flight plus one queued, passes sinceRevision, and drops unchanged or foreign answers', async () => {
    const answers: Array<(v: unknown) => void> = [];
    const fetch = vi.fn((_gen: number, _since: number) => new Promise((r) => answers.push(r)));
    let announce!: (p: unknown) => void;
    const onSnapshot = vi.fn();
    const close = openAnalysisStream(5, fetch, (h) => ((announce = h), () => {}), onSnapshot);
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(1));
    announce({ gen: 5, revision: 1 });
    announce({ gen: 5, revision: 2 });
    announce({ gen: 6, revision: 9 });
    answers[0](analysisBuffer({ gen: 5, revision: 2 }));
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    expect(fetch.mock.calls[1]).toEqual([5, 2]);
    expect(onSnapshot).toHaveBeenCalledTimes(1);
    answers[1](analysisBuffer({ gen: 5, revision: 3, flags: 4 }));
    await new Promise((r) => setTimeout(r, 0));
    announce({ gen: 5, revision: 4 });
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(3));
    expect(fetch.mock.calls[2]).toEqual([5, 3]);
    answers[2](analysisBuffer({ gen: 6, revision: 4 }));
    close();
    announce({ gen: 5, revision: 5 });
    await new Promise((r) => setTimeout(r, 0));
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(onSnapshot).toHaveBeenCalledTimes(1);
  });

  it('fetches once even when the listener cannot be registered', async () => {
    const fetch = vi.fn(async () => analysisBuffer({ gen: 5 }));
    const onSnapshot = vi.fn();
    openAnalysisStream(5, fetch, () => Promise.reject(new Error('no events')), onSnapshot);
    await vi.waitFor(() => expect(onSnapshot).toHaveBeenCalledTimes(1));
  });
});

describe('detail watchdog', () => {
  it('reports never-arrived after 5 s, clears on a snapshot, reports a stall after 20 s, and a failure at once', () => {
    vi.useFakeTimers();
    const verdicts: unknown[] = [];
    const w = createDetailWatchdog((v) => verdicts.push(v));
    w.armed();
    vi.advanceTimersByTime(5000);
    expect(verdicts).toEqual([{ kind: 'never_arrived', reason: 'no detail arrived within 5 s of the native load' }]);
    w.noteUpdate({ failed: null, complete: false });
    vi.advanceTimersByTime(19999);
    expect(verdicts.at(-1)).toBeNull();
    vi.advanceTimersByTime(1);
    expect(verdicts.at(-1)).toEqual({ kind: 'stalled', reason: 'the detail stopped arriving for 20 s before it was complete' });
    w.noteUpdate({ failed: '', complete: false });
    expect(verdicts.at(-1)).toEqual({ kind: 'failed', reason: 'the analysis failed: ' });
    w.noteUpdate({ failed: '', complete: false });
    expect(verdicts).toHaveLength(4);
    w.dispose();
    w.noteUpdate({ failed: null, complete: true });
    expect(verdicts).toHaveLength(4);
  });
});

describe('merge and detail state', () => {
  const coarse = peaksToWaveData({ channels: 1, peaks: [Float32Array.from({ length: 1000 }, (_, i) => (i === 999 ? -0.9 : 0.1))] });

  it('seeds undone buckets from the coarse peaks, every channel from the one coarse channel', () => {
    const s = snap({ gen: 5, channels: 2, buckets: 4096, done: [] });
    const w = mergeWaveDetail(coarse, s)!;
    expect(w.channels).toHaveLength(2);
    expect(w.channels[1].max[4095]).toBeCloseTo(0.9, 6);
    expect(w.channels[1].min[4095]).toBeCloseTo(-0.9, 6);
    expect(w.channels[0].max[0]).toBeCloseTo(0.1, 6);
    expect(w.trueMinMax).toBe(false);
    expect(w.coverage).toHaveLength(4096);
    expect(w.coveredFraction).toBe(0.5);
  });

  it('leaves undone buckets NaN without coarse peaks and takes done ones from the analysis', () => {
    const w = mergeWaveDetail(undefined, snap({ gen: 5, buckets: 4, done: [true, false, false, true] }))!;
    expect(Number.isNaN(w.channels[0].max[1])).toBe(true);
    expect(w.channels[0].max[3]).toBeCloseTo(0.4, 6);
    expect(w.channels[0].peak).toBeCloseTo(0.4, 6);
  });

  it('a snapshot flagged complete is complete even when some buckets never filled', () => {
    const s = snap({ gen: 5, flags: 1, buckets: 8, done: [true, true, true, false, false, false, false, false] });
    const w = mergeWaveDetail(coarse, s)!;
    expect(w.trueMinMax).toBe(true);
    expect(w.coverage).toBeUndefined();
    expect(detailStateOf(w, s, null, null)).toEqual({ kind: 'complete', covered: 1 });
  });

  it('keeps native data once complete but merges again while it still carries coverage', () => {
    const partial = snap({ gen: 5, buckets: 4, done: [true, false, false, false] });
    const full = snap({ gen: 5, flags: 1, buckets: 4, done: [true, true, true, true] });
    const first = shownWaveData(undefined, coarse, partial)!;
    const second = shownWaveData(first, coarse, full)!;
    expect(second).not.toBe(first);
    expect(shownWaveData(second, coarse, full)).toBe(second);
  });

  it('states the detail by the first rule that applies', () => {
    const s = snap({ gen: 5, buckets: 4, done: [] });
    const shown = mergeWaveDetail(coarse, s);
    expect(detailStateOf(shown, s, { kind: 'stalled', reason: 'r' }, null)).toEqual({ kind: 'unavailable', covered: 0.5, reason: 'r' });
    expect(detailStateOf(shown, snap({ gen: 5, flags: 2, text: 'x' }), null, null)).toMatchObject({ reason: 'the analysis failed: x' });
    expect(detailStateOf(coarse, undefined, null, 'engine gone')).toEqual({ kind: 'unavailable', covered: 0, reason: 'engine gone' });
    expect(detailStateOf(shown, s, null, null)).toEqual({ kind: 'partial', covered: 0.5 });
    expect(detailStateOf(coarse, undefined, null, null)).toEqual({ kind: 'seed', covered: 0 });
    expect(detailStateOf(undefined, undefined, null, null)).toBeUndefined();
  });

  it('reports a covered fraction again only when it moved by 0.005', () => {
    const at = (covered: number) => ({ kind: 'partial' as const, covered });
    expect(detailStateChanged(at(0.5), at(0.504))).toBe(false);
    expect(detailStateChanged(at(0.5), at(0.505))).toBe(true);
  });
});
