import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  captureAndRestart,
  classifyRecoveryText,
  joinWords,
  lostSections,
  planRestore,
  RecoverySections,
  restoreToast,
  summarizeRecoverySnapshot,
  type RecoverySnapshot,
  type RecoveryStore,
} from './sessionRecovery';

const MIN = 60_000;
const NOW = 1_700_000_000_000;

let sections: RecoverySections;

beforeEach(() => {
  sections = new RecoverySections();
});
afterEach(() => vi.useRealTimers());

describe('classifying a stored snapshot', () => {
  it.each([
    [null, { state: 'absent' }],
    [JSON.stringify({ ts: NOW - 29 * MIN, reason: 'r', sections: {} }), { state: 'pending' }],
    [JSON.stringify({ ts: NOW - 30 * MIN, reason: 'r', sections: {} }), { state: 'pending' }],
    [JSON.stringify({ ts: NOW - 31 * MIN, reason: 'r', sections: {} }), { state: 'unusable', reason: 'stale' }],
    ['{not json', { state: 'unusable', reason: 'corrupt' }],
    [JSON.stringify({ ts: NOW }), { state: 'unusable', reason: 'corrupt' }],
    [JSON.stringify({ ts: NOW, sections: null }), { state: 'unusable', reason: 'corrupt' }],
    [JSON.stringify({ ts: String(NOW), sections: {} }), { state: 'unusable', reason: 'corrupt' }],
    [JSON.stringify([1, 2]), { state: 'unusable', reason: 'corrupt' }],
  ])('%s', (text, expected) => {
    expect(classifyRecoveryText(text, NOW)).toMatchObject(expected);
  });
});

describe('generations', () => {
  it('strictly increase when the clock stands still or goes back', () => {
    expect(sections.nextGeneration(1000)).toBe(1000);
    expect(sections.nextGeneration(1000)).toBe(1001);
    expect(sections.nextGeneration(900)).toBe(1002);
    expect(sections.nextGeneration(5000)).toBe(5000);
  });
});

describe('capture', () => {
  it('retries a provider once, and records sections that fail or cannot be written', () => {
    let calls = 0;
    sections.register('search', () => {
      if (calls++ === 0) throw new Error('not yet');
      return { query: 'rain' };
    });
    sections.register('app', () => {
      throw new Error('broken');
    });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    sections.register('preview', () => cyclic);
    const cap = sections.capture('restart-velmo.engine_gone', NOW);
    expect(cap.snapshot.sections).toEqual({ search: { query: 'rain' } });
    expect(cap.failed.app).toBe('broken');
    expect(cap.failed.preview).toMatch(/^unserializable: /);
    expect(JSON.parse(cap.payload!)).toMatchObject({ ts: NOW, reason: 'restart-velmo.engine_gone', failedSections: cap.failed });
  });

  it('unregisters only the provider it registered', () => {
    const off = sections.register('app', () => 1);
    sections.register('app', () => 2);
    off();
    expect(sections.capture('r').snapshot.sections).toEqual({ app: 2 });
  });
});

function fakeStore(persist: () => Promise<boolean>) {
  const log: string[] = [];
  const store: RecoveryStore = {
    persist: vi.fn(async (_p: string, gen: number) => {
      log.push(`persist ${gen}`);
      return persist();
    }),
    peek: vi.fn(async () => null),
    clear: vi.fn(async (gen: number) => {
      log.push(`clear ${gen}`);
      return true;
    }),
  };
  return { store, log };
}

describe('captureAndRestart', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });

  it('relaunches when everything reached the disk', async () => {
    sections.register('search', () => ({ q: 1 }));
    const { store, log } = fakeStore(async () => true);
    const relaunch = vi.fn(async () => undefined);
    const out = await captureAndRestart({ sections, reason: 'restart-velmo.engine_gone', told: false, store, relaunch });
    await Promise.resolve();
    expect(out).toMatchObject({ restarted: true, verdict: null, onDisk: true });
    expect(relaunch).toHaveBeenCalledTimes(1);
    expect(log).toEqual([`persist ${NOW}`]);
  });

  it('withdraws the file and asks first when a section failed', async () => {
    sections.register('preview', () => {
      throw new Error('x');
    });
    sections.register('app', () => {
      throw new Error('y');
    });
    const { store, log } = fakeStore(async () => true);
    const relaunch = vi.fn(async () => undefined);
    const out = await captureAndRestart({ sections, reason: 'r', told: false, store, relaunch });
    expect(out).toMatchObject({ restarted: false, verdict: { lost: ['app', 'preview'] }, onDisk: false });
    expect(relaunch).not.toHaveBeenCalled();
    expect(log).toEqual([`persist ${NOW}`, `clear ${NOW}`]);
  });

  it('treats a persist slower than the deadline as failed and deletes the late file', async () => {
    let answer!: (v: boolean) => void;
    const { store, log } = fakeStore(() => new Promise((r) => (answer = r)));
    const relaunch = vi.fn(async () => undefined);
    const pending = captureAndRestart({ sections, reason: 'r', told: false, store, relaunch });
    await vi.advanceTimersByTimeAsync(400);
    const out = await pending;
    expect(out).toMatchObject({ restarted: false, verdict: { lost: null }, onDisk: false });
    answer(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toEqual([`persist ${NOW}`, `clear ${NOW}`, `clear ${NOW}`]);
  });

  it('relaunches anyway when told, and deletes the snapshot when the relaunch fails', async () => {
    const { store, log } = fakeStore(async () => false);
    const relaunch = vi.fn(async () => {
      throw 'could not start';
    });
    const out = await captureAndRestart({ sections, reason: 'r', told: true, store, relaunch });
    expect(out).toMatchObject({ restarted: true, verdict: { lost: null }, onDisk: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(relaunch).toHaveBeenCalledTimes(1);
    expect(log).toEqual([`persist ${NOW}`, `clear ${NOW}`, `clear ${NOW}`]);
  });

  it('counts a rejected persist as not on disk', async () => {
    const { store } = fakeStore(async () => {
      throw 'refused';
    });
    const out = await captureAndRestart({ sections, reason: 'r', told: false, store, relaunch: async () => {} });
    expect(out.onDisk).toBe(false);
  });
});

describe('restore planning', () => {
  const file = { id: 7, file_path: '/lib/a.wav', duration_seconds: 1.5 };
  const preview = { fileId: 7, seek: 0.5, region: { start: 0, end: 1 }, loopRegion: true, loopFile: false, volume: 0.8 };
  const snap = (sections: Record<string, unknown>, failedSections?: Record<string, string>): RecoverySnapshot => ({
    ts: NOW,
    reason: 'restart-velmo.engine_gone',
    sections,
    ...(failedSections ? { failedSections } : {}),
  });

  it('restores search and app when only the preview failed at capture, and names it', () => {
    const s = snap({ search: { viewMode: 'text' }, app: { selectedFile: file, auditionedIds: [1, 'x', 2], mode: 'search', resultsScrollTop: 120 } }, { preview: 'boom' });
    const plan = planRestore(s);
    expect(plan).toMatchObject({ fileOk: true, heardIds: [1, 2], mode: 'search', scrollTop: 120, preview: null });
    const lost = lostSections(s, plan, true);
    expect(lost).toEqual(['preview']);
    expect(restoreToast(lost)).toEqual({
      message: 'Your session was restored, but your region and playback settings could not be brought back',
      ok: false,
    });
  });

  it('drops preview settings for another file and reports them lost', () => {
    const s = snap({ app: { selectedFile: file }, preview: { ...preview, fileId: 8 } });
    const plan = planRestore(s);
    expect(plan.selectedFile).toEqual(file);
    expect(plan.preview).toBeNull();
    expect(lostSections(s, plan, false)).toEqual(['preview']);
  });

  it('reports an invalid selected file and an unapplied search', () => {
    const s = snap({ search: { viewMode: 'nope' }, app: { selectedFile: { id: '7' } }, preview });
    const plan = planRestore(s);
    expect(plan.fileOk).toBe(false);
    const lost = lostSections(s, plan, false);
    expect(lost).toEqual(['search', 'app', 'preview']);
    expect(restoreToast(lost).message).toBe(
      'Your session was restored, but your search, your selection and your region and playback settings could not be brought back',
    );
  });

  it('restores the matching preview and says so plainly', () => {
    const s = snap({ app: { selectedFile: file, resultsScrollTop: 0 }, preview });
    const plan = planRestore(s);
    expect(plan.preview).toEqual(preview);
    expect(plan.scrollTop).toBeNull();
    expect(restoreToast(lostSections(s, plan, false))).toEqual({ message: 'Your session was restored', ok: true });
  });

  it('summarises a snapshot for the diagnostics', () => {
    const s = snap(
      { search: { viewMode: 'text', query: 'dog bark', lockStack: [{}, {}], filters: { channels: [2] } }, app: { selectedFile: file, auditionedIds: [1] }, preview: { ...preview, region: null } },
      { zeta: 'x', alpha: 'y' },
    );
    expect(summarizeRecoverySnapshot(s)).toEqual({
      reason: 'restart-velmo.engine_gone',
      snapshot_ts: NOW,
      failed_sections: 'alpha,zeta',
      has_search: true,
      search_view: 'text',
      search_query_len: 8,
      search_lock_layers: 2,
      search_filters: true,
      has_app: true,
      app_file_id: 7,
      app_auditioned_n: 1,
      has_preview: true,
      preview_file_id: 7,
      preview_region: false,
      preview_volume: 0.8,
      preview_seek: 0.5,
      preview_loop_region: true,
      preview_loop_file: false,
    });
  });

  it.each([
    [[], ''],
    [['a'], 'a'],
    [['a', 'b'], 'a and b'],
    [['a', 'b', 'c'], 'a, b and c'],
  ])('joinWords(%j) is %j', (words, text) => expect(joinWords(words)).toBe(text));
});
