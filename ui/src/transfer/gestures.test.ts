import { beforeEach, describe, expect, it, vi } from 'vitest';
import { WebLogger } from '../diagnostics/webLogger';
import { SidecarClient } from '../sidecar/client';

import { FakeBridge } from '../test/fakeBridge';
import { copyResultFile, createCopyInsertController, createTransferQueue, dragResultsOut, insertErrorText, TransferGestures } from './gestures';
import { RegionCache, RegionExportError, renderForTransfer } from './regionCache';

let fake = new FakeBridge();

const row = (id: number) => ({ id, file_path: `/lib/${id}.wav`, duration_seconds: 1 });
let messages: Array<[string, boolean]>;

let regions: RegionCache;
let gestures: TransferGestures;

beforeEach(() => {
  fake = new FakeBridge();
  fake.handle('diag_ingest', () => null);
  gestures = new TransferGestures();
  regions = new RegionCache(fake, new SidecarClient(fake), new WebLogger(fake));
  localStorage.clear();
  messages = [];
  gestures.onMessage((m, ok) => messages.push([m, ok]));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('gestures and messages', () => {
  it('drops a message older than the last reported one', () => {
    const a = gestures.begin();
    const b = gestures.begin();
    expect(a.isCurrent()).toBe(false);
    gestures.report(b.token, 'newer', true);
    gestures.report(a.token, 'older', false);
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
    await expect(copyResultFile(row(1), gestures.begin(), regions)).rejects.toMatchObject({ code: 'file_unavailable' });
    expect(fake.callsOf('copy_files_to_clipboard')).toHaveLength(0);
    fake.handle('missing_source_paths', () => []);
    await copyResultFile(row(1), gestures.begin(), regions);
    expect(fake.callsOf('copy_files_to_clipboard')[0].args).toEqual({ paths: ['/lib/1.wav'] });
  });

  it('renders first when the stored speed is not 1, then copies the rendered path', async () => {
    localStorage.setItem('velmo-rate', '1.5');
    fake.handle('render_region_wav_native', async () => '/cache/regions/one.wav');
    fake.handle('copy_files_to_clipboard', () => null);
    await copyResultFile(row(2), gestures.begin(), regions);
    expect(fake.callsOf('render_region_wav_native')[0].args).toMatchObject({ fileId: 2, startMs: 0, endMs: 1000, rate: 1.5 });
    expect(fake.callsOf('copy_files_to_clipboard')[0].args).toEqual({ paths: ['/cache/regions/one.wav'] });
  });

  it("a copy superseded while it renders ends silently and its button returns to idle; the newer one reports", async () => {
    let release!: () => void;
    fake.handle('render_region_wav_native', () => new Promise((r) => (release = () => r('/r.wav'))));
    fake.handle('copy_files_to_clipboard', () => null);
    const statuses: string[] = [];
    const c = createCopyInsertController({
      bridge: fake,
      gestures,
      putSelectionOnClipboard: async (g) => {
        const [p] = await renderForTransfer([{ file: row(3), playback: { rate: 2, preservePitch: true, pitchShift: 0 } }], { regions, gesture: g });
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
    gestures.begin();
    release();
    await copying;
    expect(statuses).toEqual(['copying', 'idle']);
    expect(messages).toEqual([]);
  });
});

describe('copy in a browser window', () => {
  it('downloads the rendered file instead and says so; an insert sends nothing', async () => {
    localStorage.setItem('velmo-rate', '1.5');
    fake.handle('render_region_wav_native', async () => '/data/cache/regions/kick_0-1000_r1.5_0a1b2c3d.wav');
    // What `velmo --serve` without a display answers.
    fake.handle('copy_files_to_clipboard', () => {
      throw 'clipboard copy failed: no display for the clipboard (cannot open the X display)';
    });
    fake.handle('GET /download/kick_0-1000_r1.5_0a1b2c3d.wav', () => new Response(new Blob(['RIFF'])));
    const saved: string[] = [];
    URL.createObjectURL = vi.fn(() => 'blob:export');
    URL.revokeObjectURL = vi.fn();
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      saved.push(this.download);
    });
    const statuses: string[] = [];
    const c = createCopyInsertController({
      bridge: fake,
      gestures,
      putSelectionOnClipboard: (g) => copyResultFile(row(2), g, regions),
      multiCopy: () => false,
      multiInsert: () => false,
      stopPlayback: () => {},
      setCopyStatus: (st) => statuses.push(st),
      setInsertStatus: () => {},
    });
    await c.copy();
    expect(saved).toEqual(['kick_0-1000_r1.5_0a1b2c3d.wav']);
    expect(messages).toEqual([
      ["A browser window can't put files on the clipboard, so the sound was downloaded instead - nothing was copied", false],
    ]);
    expect(statuses).toEqual(['copying', 'idle']);
    expect(insertErrorText(new (await import('./regionCache')).TransferNotice('No clipboard here'))).toBe('No clipboard here - nothing was sent');
  });
});

describe('insert queue', () => {
  it('queues behind a running batch, replaces a queued row in place, then sends', async () => {
    let finish!: () => void;
    fake.handle('missing_source_paths', () => []);
    fake.handle('copy_files_to_clipboard', () => null);
    fake.handle('insert_to_daw', () => new Promise((r) => (finish = () => r('Reaper'))));
    const q = createTransferQueue({ regions, gestures, onProgress: () => {} });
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
    const q = createTransferQueue({ regions, gestures, onProgress: () => {} });
    q.submit([row(1)], { applyPitchRateToSet: true });
    await vi.waitFor(() => expect(fake.callsOf('insert_to_daw')).toHaveLength(1));
    q.submit([row(2), row(3), row(4)], { applyPitchRateToSet: true });
    gestures.begin(); // e.g. the preview's copy button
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
    const paths = await renderForTransfer(items, { regions, gesture: gestures.begin(), onProgress: (p) => progress.push(`${p.done}/${p.total}`) });
    expect(paths).toHaveLength(10);
    expect(peak).toBe(4);
    expect(progress).toEqual(Array.from({ length: 11 }, (_, i) => `${i}/10`));
  });
});

describe('dragging result rows out', () => {
  it('hands the library file to the native drag and ends the broadcast when the drag ends', async () => {
    const seen: Array<[boolean, number | undefined]> = [];
    const off = gestures.subscribeResultDrag((active) => seen.push([active, gestures.draggedResult()?.id]));
    fake.handle('drag_files', () => null);
    await dragResultsOut(row(5), [row(5)], '/res/icons/32x32.png', regions, gestures, undefined, false);
    off();
    expect(fake.callsOf('drag_files').map((c) => c.args)).toEqual([{ paths: ['/lib/5.wav'] }]);
    expect(seen).toEqual([
      [true, 5],
      [false, undefined],
    ]);
  });

  it('in a browser window, where neither drag exists, says plainly that sounds cannot be dragged out', async () => {
    // What `velmo --serve` answers to both.
    fake.handle('drag_files', () => {
      throw 'drag-out failed: no application window to drag from';
    });
    fake.handle('plugin:drag|start_drag', () => {
      throw 'plugin:drag|start_drag: not available in this build';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await dragResultsOut(row(6), [row(6)], '/res/icon.png', regions, gestures, undefined, false);
    expect(fake.callsOf('plugin:drag|start_drag')[0].args).toMatchObject({ item: ['/lib/6.wav'], image: '/res/icon.png' });
    expect(messages).toEqual([["Sounds can't be dragged out of a browser window - use Copy to download them", false]]);
  });

  it('renders with non-neutral settings and drags the rendered file', async () => {
    localStorage.setItem('velmo-rate', '1.5');
    fake.handle('render_region_wav_native', async () => '/cache/regions/six.wav');
    fake.handle('drag_files', () => null);
    await dragResultsOut(row(6), [row(6)], '', regions, gestures, undefined, false);
    expect(fake.callsOf('drag_files')[0].args).toEqual({ paths: ['/cache/regions/six.wav'] });
  });

  it.each([
    ['pointerup', () => window.dispatchEvent(new PointerEvent('pointerup'))],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('a %s while the rows still render cancels the drag without a message', async (_name, act) => {
    localStorage.setItem('velmo-rate', '2');
    const pending: Array<() => void> = [];
    fake.handle('render_region_wav_native', ({ key }) => new Promise((r) => pending.push(() => r(`/r/${key}.wav`))));
    fake.handle('drag_files', () => null);
    const progress: unknown[] = [];
    const dragging = dragResultsOut(row(7), [row(7), row(8)], '', regions, gestures, (p) => progress.push(p), true);
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    act();
    pending.forEach((release) => release());
    await dragging;
    expect(fake.callsOf('drag_files')).toHaveLength(0);
    expect(messages).toEqual([]);
    expect(progress.at(-1)).toBeNull();
  });

  it('a failed render is told with what was not done', async () => {
    localStorage.setItem('velmo-rate', '2');
    fake.handle('render_region_wav_native', () => {
      throw { code: 'write_names_exhausted', message: 'no free region filename' };
    });
    await dragResultsOut(row(9), [row(9), row(10)], '', regions, gestures, undefined, true);
    expect(messages).toEqual([["Velmo couldn't save the export file - drag of 2 sounds cancelled", false]]);
    expect(fake.callsOf('drag_files')).toHaveLength(0);
  });
});
