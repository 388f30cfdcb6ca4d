import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge', async () => (await import('../test/fakeBridge')).bridgeModule);
import { fake } from '../test/fakeBridge';
import {
  beginTransferGesture,
  copyResultFile,
  createCopyInsertController,
  createTransferQueue,
  insertErrorText,
  onTransferMessage,
  reportTransfer,
  resetTransferGesturesForTests,
} from './gestures';
import { RegionExportError, renderForTransfer, resetRegionCacheForTests } from './regionCache';

const row = (id: number) => ({ id, file_path: `/lib/${id}.wav`, duration_seconds: 1 });
let messages: Array<[string, boolean]>;

beforeEach(() => {
  fake.reset();
  fake.handle('diag_ingest', () => null);
  resetTransferGesturesForTests();
  resetRegionCacheForTests();
  localStorage.clear();
  messages = [];
  onTransferMessage((m, ok) => messages.push([m, ok]));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('gestures and messages', () => {
  it('drops a message older than the last reported one', () => {
    const a = beginTransferGesture();
    const b = beginTransferGesture();
    expect(a.isCurrent()).toBe(false);
    reportTransfer(b.token, 'newer', true);
    reportTransfer(a.token, 'older', false);
    expect(messages).toEqual([['newer', true]]);
  });

  it.each([
    [new RegionExportError('write_names_exhausted', 'x'), "Velmo couldn't save the export file - nothing was sent"],
    ['NO_DAW', 'No open DAW found. Open Reaper, Pro Tools, Logic, etc. and try again.'],
    [new Error('boom'), "Couldn't insert into the DAW. The sound is on your clipboard — paste it manually."],
  ])('insert error text for %s', (err, text) => expect(insertErrorText(err)).toBe(text));
});

describe('copy', () => {
  it('never puts a library file that left the disk on the clipboard', async () => {
    fake.handle('missing_source_paths', ({ paths }) => paths);
    fake.handle('copy_files_to_clipboard', () => null);
    await expect(copyResultFile(row(1), beginTransferGesture())).rejects.toMatchObject({ code: 'file_unavailable' });
    expect(fake.callsOf('copy_files_to_clipboard')).toHaveLength(0);
    fake.handle('missing_source_paths', () => []);
    await copyResultFile(row(1), beginTransferGesture());
    expect(fake.callsOf('copy_files_to_clipboard')[0].args).toEqual({ paths: ['/lib/1.wav'] });
  });

  it('renders first when the stored speed is not 1, then copies the rendered path', async () => {
    localStorage.setItem('velmo-rate', '1.5');
    fake.handle('render_region_wav_native', async () => '/cache/regions/one.wav');
    fake.handle('copy_files_to_clipboard', () => null);
    await copyResultFile(row(2), beginTransferGesture());
    expect(fake.callsOf('render_region_wav_native')[0].args).toMatchObject({ fileId: 2, startMs: 0, endMs: 1000, rate: 1.5 });
    expect(fake.callsOf('copy_files_to_clipboard')[0].args).toEqual({ paths: ['/cache/regions/one.wav'] });
  });

  it("a copy superseded while it renders ends silently and its button returns to idle; the newer one reports", async () => {
    let release!: () => void;
    fake.handle('render_region_wav_native', () => new Promise((r) => (release = () => r('/r.wav'))));
    fake.handle('copy_files_to_clipboard', () => null);
    const statuses: string[] = [];
    const c = createCopyInsertController({
      putSelectionOnClipboard: async (g) => {
        const [p] = await renderForTransfer([{ file: row(3), playback: { rate: 2, preservePitch: true, pitchShift: 0 } }], { gesture: g });
        if (!g.isCurrent()) throw new (await import('./regionCache')).TransferSupersededError();
        await fake.handlers.get('copy_files_to_clipboard')!({ paths: [p] });
      },
      multiCopy: () => false,
      multiInsert: () => false,
      stopPlayback: () => {},
      setCopyStatus: (s) => statuses.push(s),
      setInsertStatus: () => {},
    });
    const copying = c.copy();
    await vi.waitFor(() => expect(fake.callsOf('render_region_wav_native')).toHaveLength(1));
    beginTransferGesture();
    release();
    await copying;
    expect(statuses).toEqual(['copying', 'idle']);
    expect(messages).toEqual([]);
  });
});

describe('insert queue', () => {
  it('queues behind a running batch, replaces a queued row in place, then sends', async () => {
    let finish!: () => void;
    fake.handle('missing_source_paths', () => []);
    fake.handle('copy_files_to_clipboard', () => null);
    fake.handle('insert_to_daw', () => new Promise((r) => (finish = () => r('Reaper'))));
    const q = createTransferQueue({ onProgress: () => {} });
    q.submit([row(1)], { applyPitchRateToSet: true });
    await vi.waitFor(() => expect(fake.callsOf('insert_to_daw')).toHaveLength(1));
    q.submit([row(2)], { applyPitchRateToSet: true });
    q.submit([row(2)], { applyPitchRateToSet: true });
    expect(messages.at(-1)).toEqual(['Queued 1 sound - sending after the current insert', true]);
    finish();
    await vi.waitFor(() => expect(fake.callsOf('insert_to_daw')).toHaveLength(2));
    finish();
    await vi.waitFor(() => expect(messages.filter((m) => m[0] === 'Sent to Reaper')).toHaveLength(2));
    expect(fake.callsOf('copy_files_to_clipboard').map((c) => c.args.paths)).toEqual([['/lib/1.wav'], ['/lib/2.wav']]);
  });

  it('drops a queued batch that a newer gesture superseded', async () => {
    let finish!: () => void;
    fake.handle('missing_source_paths', () => []);
    fake.handle('copy_files_to_clipboard', () => null);
    fake.handle('insert_to_daw', () => new Promise((r) => (finish = () => r('Reaper'))));
    const q = createTransferQueue({ onProgress: () => {} });
    q.submit([row(1)], { applyPitchRateToSet: true });
    await vi.waitFor(() => expect(fake.callsOf('insert_to_daw')).toHaveLength(1));
    q.submit([row(2), row(3), row(4)], { applyPitchRateToSet: true });
    beginTransferGesture(); // e.g. the preview's copy button
    finish();
    await vi.waitFor(() => expect(messages.at(-1)).toEqual(['Queued insert cancelled - a newer copy or transfer superseded it', false]));
    expect(fake.callsOf('insert_to_daw')).toHaveLength(1);
  });
});

describe('renderForTransfer', () => {
  it('renders at most four at a time and reports progress', async () => {
    let running = 0;
    let peak = 0;
    fake.handle('render_region_wav_native', async ({ key }) => {
      running++;
      peak = Math.max(peak, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      return `/r/${key}.wav`;
    });
    const progress: string[] = [];
    const items = Array.from({ length: 10 }, (_, i) => ({ file: row(i), playback: { rate: 2, preservePitch: true, pitchShift: 0 } }));
    const paths = await renderForTransfer(items, { gesture: beginTransferGesture(), onProgress: (p) => progress.push(`${p.done}/${p.total}`) });
    expect(paths).toHaveLength(10);
    expect(peak).toBe(4);
    expect(progress[0]).toBe('0/10');
    expect(progress.at(-1)).toBe('9/10');
  });
});
