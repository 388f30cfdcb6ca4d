import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('wavesurfer.js', async () => ({ default: (await import('../test/fakeWaveSurfer')).FakeWaveSurfer }));
vi.mock('wavesurfer.js/dist/plugins/regions.js', async () => ({ default: (await import('../test/fakeWaveSurfer')).FakePlugin }));
vi.mock('wavesurfer.js/dist/plugins/timeline.js', async () => ({ default: (await import('../test/fakeWaveSurfer')).FakePlugin }));
import { FakeBridge } from '../test/fakeBridge';
import type { PageServices } from '../app/pageServices';
import { FakePlugin } from '../test/fakeWaveSurfer';
import { pageWrapper, testServices } from '../test/pageServices';
import { PreviewPanelSlot } from './PreviewPanel';
import { createPageCommands, PageCommandsContext, type PageCommands } from '../app/pageCommands';
import { NotifyContext } from '../app/Toast';
import { SelectionContext, type SelectionPart } from '../app/useSelection';
import { TransferContext, type TransferCommands } from '../transfer/useTransfers';
import { parseTypedRate, selectionTimeText, multiplierText } from './previewSettings';

let fake = new FakeBridge();

const BASE = 4294967296;
const file = { id: 3, file_path: '/lib/a.wav', relative_path: 'a.wav', library_root: '/lib', duration_seconds: 2, sample_rate: 48000, channels: 1 };

/** What the panel reads from the root's contexts. */
interface PanelRoot extends SelectionPart {
  notify(message: string, ok: boolean): void;
  commands: PageCommands;
  transfers: TransferCommands | null;
}

function makeApp(over: Partial<PanelRoot> = {}): PanelRoot {
  return {
    selectedFile: file,
    peekFile: null,
    autoPlay: true,
    restorePreview: null,
    restoredSelection: null,
    commands: createPageCommands(),
    transfers: null,
    notify: vi.fn(),
    setPlaying: vi.fn(),
    ...over,
  } as PanelRoot;
}

/** The panel below the contexts the root provides, holding what `app` holds. */
function Panel({ app }: { app: PanelRoot }) {
  return (
    <NotifyContext.Provider value={app.notify}>
      <PageCommandsContext.Provider value={app.commands}>
        <TransferContext.Provider value={{ commands: app.transfers, progress: null, setProgress: () => {} }}>
          <SelectionContext.Provider value={app}>
            <PreviewPanelSlot />
          </SelectionContext.Provider>
        </TransferContext.Provider>
      </PageCommandsContext.Provider>
    </NotifyContext.Provider>
  );
}

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 10))));
const lastCmd = () => fake.callsOf('native_audio_cmd').at(-1)!.args.cmd as { kind: string; params: Record<string, unknown> };

let wrapper: ReturnType<typeof pageWrapper>;
let services: PageServices;

beforeEach(() => {
  fake = new FakeBridge();
  services = testServices({ bridge: fake });
  vi.spyOn(services.sidecar, 'peaks').mockImplementation(async () => ({ channels: 1, peaks: [new Float32Array([0.1, 0.5])] }));
  vi.spyOn(services.regions, 'prefetch').mockImplementation(() => {});
  vi.spyOn(services.regions, 'render').mockResolvedValue('/tmp/region.wav');
  wrapper = pageWrapper(services);
  localStorage.clear();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  fake.handle('diag_ingest', () => null);
  fake.handle('native_audio_enabled', () => true);
  fake.handle('native_audio_client_id_base', () => BASE);
  fake.handle('native_audio_clock_now', () => 0);
  fake.handle('native_audio_fault_state', () => null);
  fake.handle('native_audio_cmd', () => null);
  fake.handle('native_audio_cancel_load', () => null);
  fake.handle('native_audio_analysis', () => new ArrayBuffer(0));
  fake.handle('native_audio_load', ({ requestId }) => ({ gen: requestId, duration_s: 2, source_rate: 48000, source_channels: 1, streamed: false, source_layout: 'mono' }));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('preview settings', () => {
  it.each([
    ['12', '10.00x'],
    ['-1', '1.00x'],
    ['fast', '1.00x'],
  ])('a stored speed of %s starts at %s', async (stored, shown) => {
    localStorage.setItem('velmo-rate', stored);
    const { container } = render(<Panel app={makeApp()} />, { wrapper });
    await settle();
    expect(container.querySelector('.velmo-rate-button')!.textContent).toBe(shown);
  });

  it('typed speeds: 0 is ignored, 0.05 becomes 0.1', () => {
    expect(parseTypedRate('0')).toBeNull();
    expect(parseTypedRate('0.05')).toBe(0.1);
    expect(parseTypedRate('abc')).toBeNull();
  });

  it('with pitch linked keyboard pitch steps do nothing and the engine hears pitch 0; unlinking sends the stored pitch', async () => {
    localStorage.setItem('velmo-pitch-shift', '3');
    const app = makeApp();
    render(<Panel app={app} />, { wrapper });
    await settle();
    fireEvent.click(screen.getByRole('checkbox'));
    expect(lastCmd().params.pitch_semitones).toBe(0);
    const before = fake.callsOf('native_audio_cmd').length;
    act(() => app.commands.preview.current!.adjustPitch(1));
    expect(fake.callsOf('native_audio_cmd').length).toBe(before);
    fireEvent.click(screen.getByRole('checkbox'));
    expect(lastCmd().params).toMatchObject({ pitch_semitones: 3, preserve_pitch: true });
  });

  it('four quick volume steps store once, with the final value', async () => {
    const app = makeApp();
    render(<Panel app={app} />, { wrapper });
    await settle();
    vi.useFakeTimers();
    const set = vi.spyOn(Storage.prototype, 'setItem');
    for (let i = 0; i < 4; i++) act(() => app.commands.preview.current!.adjustVolume(0.05));
    act(() => void vi.advanceTimersByTime(249));
    expect(set.mock.calls.filter((c) => c[0] === 'velmo-volume')).toHaveLength(0);
    act(() => void vi.advanceTimersByTime(1));
    expect(set.mock.calls.filter((c) => c[0] === 'velmo-volume')).toEqual([['velmo-volume', '1']]);
  });

  it('after a session restore no load is sent until play, which starts at the restored seek', async () => {
    const app = makeApp({
      autoPlay: false,
      restoredSelection: 3,
      restorePreview: { fileId: 3, seek: 1.25, region: null, volume: 0.5 },
    });
    render(<Panel app={app} />, { wrapper });
    await settle();
    expect(fake.callsOf('native_audio_load')).toHaveLength(0);
    act(() => app.commands.preview.current!.playPause());
    await settle();
    await settle();
    expect(fake.callsOf('native_audio_load')).toHaveLength(1);
    expect(fake.callsOf('native_audio_cmd').map((c) => c.args.cmd as { kind: string; pos_s?: number }).find((c) => c.kind === 'play')).toMatchObject({ pos_s: 1.25 });
    expect(lastCmd().params.volume).toBe(0.5);
  });
  it('settings changed while the engine is held after a restore are the ones the released view plays with', async () => {
    const app = makeApp({
      autoPlay: false,
      restoredSelection: 3,
      restorePreview: { fileId: 3, seek: 0, region: null, volume: 0.5 },
    });
    render(<Panel app={app} />, { wrapper });
    await settle();
    fireEvent.change(screen.getByRole('slider', { name: 'Volume' }), { target: { value: '0.3' } });
    fireEvent.change(screen.getByRole('slider', { name: 'Speed' }), { target: { value: '1.5' } });
    act(() => app.commands.preview.current!.playPause());
    await settle();
    await settle();
    expect(fake.callsOf('native_audio_load')).toHaveLength(1);
    expect(lastCmd()).toMatchObject({ kind: 'play', params: { volume: 0.3, rate: 1.5 } });
  });
  it.each([
    ['volume', 'Volume', '0.3', { volume: 0.3 }],
    ['speed', 'Speed', '1.5', { rate: 1.5 }],
  ])('a view rebuilt by play after a refused load plays with the %s changed since', async (_what, slider, value, params) => {
    let refuse = true;
    fake.handle('native_audio_load', ({ requestId }) => {
      if (refuse) throw { code: 'source_fetch_failed', message: 'read failed' };
      return { gen: requestId, duration_s: 2, source_rate: 48000, source_channels: 1, streamed: false, source_layout: 'mono' };
    });
    const app = makeApp({ autoPlay: false });
    render(<Panel app={app} />, { wrapper });
    await settle();
    expect(fake.callsOf('native_audio_load')).toHaveLength(1);
    fireEvent.change(screen.getByRole('slider', { name: slider }), { target: { value } });
    refuse = false;
    act(() => app.commands.preview.current!.playPause());
    await settle();
    await settle();
    expect(fake.callsOf('native_audio_load')).toHaveLength(2);
    expect(lastCmd()).toMatchObject({ kind: 'play', params });
  });
});

describe('speed and pitch buttons', () => {
  it.each([
    ['speed', '.velmo-rate-button', 'velmo-rate', '1.5', 'Speed value', '1.50'],
    ['pitch', '.velmo-pitch-button', 'velmo-pitch-shift', '3', 'Pitch value', '3'],
  ])('a double click on the %s button edits the value without resetting it; a single click resets', async (_n, sel, key, stored, label, shown) => {
    localStorage.setItem(key, stored);
    const { container } = render(<Panel app={makeApp()} />, { wrapper });
    await settle();
    vi.useFakeTimers();
    const button = () => container.querySelector(sel)!;
    const before = fake.callsOf('native_audio_cmd').length;
    fireEvent.click(button(), { detail: 1 });
    fireEvent.click(button(), { detail: 2 });
    fireEvent.doubleClick(button(), { detail: 2 });
    act(() => void vi.advanceTimersByTime(1000));
    const field = screen.getByRole('textbox', { name: label }) as HTMLInputElement;
    expect(field.value).toBe(shown);
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(localStorage.getItem(key)).toBe(stored);
    expect(fake.callsOf('native_audio_cmd').length).toBe(before);
    // One click, after the double-click wait, resets and stores the reset.
    fireEvent.click(button(), { detail: 1 });
    expect(localStorage.getItem(key)).toBe(stored);
    act(() => void vi.advanceTimersByTime(1000));
    expect(localStorage.getItem(key)).toBe(key === 'velmo-rate' ? '1' : '0');
  });
});

describe('the whole file rendered ahead', () => {
  it('with a speed other than 1 and nothing playing, the whole file is prepared 500 ms after the last change', async () => {
    localStorage.setItem('velmo-rate', '1.5');
    render(<Panel app={makeApp({ autoPlay: false })} />, { wrapper });
    const wait = (ms: number) => act(async () => void (await new Promise((r) => setTimeout(r, ms))));
    await wait(350);
    expect(services.regions.prefetch).not.toHaveBeenCalled();
    await wait(300);
    expect(services.regions.prefetch).toHaveBeenCalledTimes(1);
    expect(services.regions.prefetch).toHaveBeenCalledWith(3, 0, 2000, 1.5, true, 0, '/lib/a.wav');
  });
});

describe('selections', () => {
  it('a new selection starts without looping though the last one looped', async () => {
    const plugins: FakePlugin[] = [];
    const create = FakePlugin.create;
    vi.spyOn(FakePlugin, 'create').mockImplementation(() => {
      const p = create();
      plugins.push(p);
      return p;
    });
    const app = makeApp();
    render(<Panel app={app} />, { wrapper });
    await settle();
    const region = (start: number, end: number) => ({ start, end, element: undefined, remove() {}, on: () => () => {} });
    const made = (start: number, end: number) => act(() => plugins.forEach((p) => p.emit('region-created', region(start, end))));
    const loop = () => screen.getByRole('button', { name: 'Loop' }).getAttribute('aria-pressed');
    made(0.2, 0.8);
    act(() => app.commands.preview.current!.toggleLoop());
    expect(loop()).toBe('true');
    made(1, 1.5);
    expect(loop()).toBe('false');
  });
});

describe('retrying an unavailable file', () => {
  it('play on the unavailable file loads it again and plays it once it is back', async () => {
    let refuse = true;
    fake.handle('native_audio_load', ({ requestId }) => {
      if (refuse) throw { code: 'file_unavailable', message: 'offline' };
      return { gen: requestId, duration_s: 2, source_rate: 48000, source_channels: 1, streamed: false, source_layout: 'mono' };
    });
    const app = makeApp({ autoPlay: false });
    render(<Panel app={app} />, { wrapper });
    await settle();
    await settle();
    expect(document.querySelector('.velmo-unavailable')).not.toBeNull();
    refuse = false;
    act(() => app.commands.preview.current!.playPause());
    await settle();
    await settle();
    const load = fake.callsOf('native_audio_load').at(-1)!;
    expect(fake.callsOf('native_audio_cmd').some((c) => (c.args.cmd as { kind: string; gen: number }).kind === 'play' && (c.args.cmd as { gen: number }).gen === load.args.requestId)).toBe(true);
    expect(document.querySelector('.velmo-unavailable')).toBeNull();
  });

  it('the next file mounts one view, loads once and plays', async () => {
    let refuse = true;
    fake.handle('native_audio_load', ({ requestId }) => {
      if (refuse) throw { code: 'file_unavailable', message: 'offline' };
      return { gen: requestId, duration_s: 2, source_rate: 48000, source_channels: 1, streamed: false, source_layout: 'mono' };
    });
    const app = makeApp();
    const { rerender } = render(<Panel app={app} />, { wrapper });
    await settle();
    await settle();
    expect(document.querySelector('.velmo-unavailable')).not.toBeNull();
    act(() => app.commands.preview.current!.playPause());
    await settle();
    await settle();
    refuse = false;
    const other = { ...file, id: 4, relative_path: 'b.wav', file_path: '/lib/b.wav' };
    const loadsBefore = fake.callsOf('native_audio_load').length;
    const cmdsBefore = fake.callsOf('native_audio_cmd').length;
    rerender(<Panel app={{ ...app, selectedFile: other }} />);
    await settle();
    await settle();
    const loads = fake.callsOf('native_audio_load').slice(loadsBefore);
    expect(loads.map((c) => c.args.fileId)).toEqual([4]);
    // One view: its peaks were asked for once.
    expect(vi.mocked(services.sidecar.peaks).mock.calls.filter((c) => c[0] === 4)).toHaveLength(1);
    const plays = fake.callsOf('native_audio_cmd').slice(cmdsBefore).map((c) => c.args.cmd as { kind: string; gen: number });
    expect(plays.filter((c) => c.kind === 'play').map((c) => c.gen)).toEqual([loads[0].args.requestId]);
  });
});

describe('commands for the key handler', () => {
  const served = { copyFiles: vi.fn(), copyFile: vi.fn(), insertFiles: vi.fn(), multiCopy: () => false, multiInsert: () => false };
  it.each([
    ['no transfers served', null, false],
    ['transfers served', served, true],
  ] as const)('with %s they are attached while the panel is shown and go with it', (_name, transfers, copies) => {
    const app = makeApp({ transfers });
    const { unmount } = render(<Panel app={app} />, { wrapper });
    const attached = app.commands.preview.current;
    expect(attached?.playPause).toBeTypeOf('function');
    expect(attached?.copy !== undefined && attached?.insert !== undefined).toBe(copies);
    unmount();
    expect(app.commands.preview.current).toBeNull();
  });
});

describe('time texts', () => {
  it.each([
    [0.45, '0:00.5'],
    [0.96, '0:01'],
    [61.4, '1:01'],
    [3.9996, '0:04'],
    [2.0004, '0:02'],
  ])('selection %f reads %s', (s, text) => expect(selectionTimeText(s)).toBe(text));

  it('multiplier', () => {
    expect(multiplierText(1.44)).toBe('1.4');
    expect(multiplierText(12.4)).toBe('12');
  });
});
