import { act, render } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('wavesurfer.js', async () => ({ default: (await import('../test/fakeWaveSurfer')).FakeWaveSurfer }));
vi.mock('wavesurfer.js/dist/plugins/regions.js', async () => ({ default: (await import('../test/fakeWaveSurfer')).FakePlugin }));
vi.mock('wavesurfer.js/dist/plugins/timeline.js', async () => ({ default: (await import('../test/fakeWaveSurfer')).FakePlugin }));
import { FakeBridge } from '../test/fakeBridge';
import { FakePlugin, FakeWaveSurfer } from '../test/fakeWaveSurfer';
import type { PageServices } from '../app/pageServices';
import { pageWrapper, testServices } from '../test/pageServices';
import { callReplaySlot } from './replaySlot';
import { WaveformView, type WaveformViewHandle, type WaveformViewProps } from './WaveformView';

let fake = new FakeBridge();

const BASE = 4294967296;

function mount(props: Partial<WaveformViewProps> = {}) {
  const ref = createRef<WaveformViewHandle>();
  const cb = {
    onReady: vi.fn(),
    onUnavailable: vi.fn(),
    onPlaybackUnsupported: vi.fn(),
    onPlayChange: vi.fn(),
    onDetailChange: vi.fn(),
    onEngineHoldRelease: vi.fn(),
    onZoomChange: vi.fn(),
  };
  const utils = render(<WaveformView ref={ref} fileId={7} initialDuration={2} {...cb} {...props} />, { wrapper });
  return { ref, cb, ...utils };
}

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 10))));
const cmds = () => fake.callsOf('native_audio_cmd').map((c) => (c.args.cmd as { kind: string; pos_s?: number }));

let services: PageServices;
let wrapper: ReturnType<typeof pageWrapper>;

beforeEach(() => {
  fake = new FakeBridge();
  services = testServices({ bridge: fake });
  vi.spyOn(services.sidecar, 'peaks').mockImplementation(async () => ({ channels: 1, peaks: [new Float32Array([0.1, 0.5, 0.2])] }));
  wrapper = pageWrapper(services);
  FakeWaveSurfer.instances = [];
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  fake.handle('diag_ingest', () => null);
  fake.handle('native_audio_enabled', () => true);
  fake.handle('native_audio_client_id_base', () => BASE);
  fake.handle('native_audio_clock_now', () => 0);
  fake.handle('native_audio_fault_state', () => null);
  fake.handle('native_audio_cancel_load', () => null);
  fake.handle('native_audio_cmd', () => null);
  fake.handle('native_audio_analysis', () => new ArrayBuffer(0));
  fake.handle('native_audio_load', ({ requestId }) => ({
    gen: requestId,
    duration_s: 2,
    source_rate: 48000,
    source_channels: 1,
    device_rate: 48000,
    streamed: false,
    source_layout: 'mono',
  }));
});
afterEach(() => vi.restoreAllMocks());

describe('WaveformView', () => {
  it('plays a play pressed once before the load completes, from the initial seek; twice leaves nothing queued', async () => {
    let answer!: () => void;
    fake.handle('native_audio_load', ({ requestId }) => new Promise((r) => (answer = () => r({ gen: requestId, duration_s: 2, source_rate: 1, source_channels: 1, streamed: false, source_layout: 'mono' }))));
    const { ref, cb } = mount({ initialSeek: 0.5 });
    await settle();
    act(() => ref.current!.playPause());
    await act(async () => answer());
    await settle();
    expect(cb.onReady).toHaveBeenCalledWith(2);
    expect(cmds().map((c) => [c.kind, c.pos_s])).toEqual([['play', 0.5]]);

    const second = mount();
    await settle();
    fake.calls = [];
    act(() => second.ref.current!.playPause());
    act(() => second.ref.current!.playPause());
    await act(async () => answer());
    await settle();
    expect(second.cb.onReady).toHaveBeenCalledWith(2);
    expect(cmds().filter((c) => c.kind === 'play')).toHaveLength(0);
  });

  it('with the engine held sends no load until play, which rebuilds, loads and plays', async () => {
    const { ref, cb } = mount({ deferEngine: true });
    await settle();
    expect(fake.callsOf('native_audio_load')).toHaveLength(0);
    expect(cb.onReady).toHaveBeenCalledTimes(1);
    act(() => ref.current!.playPause());
    await settle();
    expect(cb.onEngineHoldRelease).toHaveBeenCalledTimes(1);
    expect(fake.callsOf('native_audio_load')).toHaveLength(1);
    expect(cmds().some((c) => c.kind === 'play')).toBe(true);
  });

  it('a missing file reports unavailable and never ready; an undecodable one the format notice and ready on the coarse peaks', async () => {
    fake.handle('native_audio_load', () => Promise.reject({ code: 'file_missing', message: 'gone' }));
    const a = mount();
    await settle();
    expect(a.cb.onUnavailable).toHaveBeenCalledWith('missing');
    expect(a.cb.onReady).not.toHaveBeenCalled();
    a.unmount();

    fake.handle('native_audio_load', () => Promise.reject({ code: 'load_failed', message: 'bad' }));
    const b = mount();
    await settle();
    expect(b.cb.onPlaybackUnsupported).toHaveBeenCalledWith('format');
    expect(b.cb.onReady).toHaveBeenCalledWith(2);
    expect(b.cb.onDetailChange).toHaveBeenLastCalledWith({
      kind: 'unavailable',
      covered: 0,
      reason: 'the audio engine could not open this file, so only the coarse peaks are available',
    });
  });

  it('a decode fault while playing stops, reports the decode notice and falls back to the coarse peaks', async () => {
    const { cb } = mount({ autoPlay: true });
    await settle();
    const gen = BASE + 1;
    act(() => fake.emit('native-audio-event', { kind: 'play_state', gen, playing: true }));
    act(() => fake.emit('native-audio-event', { kind: 'fault', gen, code: 'fill_failed', detail: 'corrupt' }));
    expect(cb.onPlayChange).toHaveBeenLastCalledWith(false);
    expect(cb.onPlaybackUnsupported).toHaveBeenCalledWith('decode');
    expect(cb.onDetailChange).toHaveBeenLastCalledWith(expect.objectContaining({ reason: 'the audio engine stopped on this file, so only the coarse peaks are available' }));
  });

  it('with the host absent play probes again each time', async () => {
    fake.handle('native_audio_enabled', () => false);
    const { ref } = mount();
    await settle();
    const probes = fake.callsOf('native_audio_enabled').length;
    act(() => ref.current!.playPause());
    await settle();
    act(() => ref.current!.playPause());
    await settle();
    expect(fake.callsOf('native_audio_enabled').length).toBe(probes + 2);
  });

  it.each([
    ['busy output', 'output_device_busy'],
    ['output format', 'output_format_refused'],
    ['retry budget spent on a closed stream', 'stream_not_open'],
  ])('after a load refused for a %s, play loads again and plays', async (_label, code) => {
    let refuse = true;
    fake.handle('native_audio_load', ({ requestId }) => {
      if (refuse) return Promise.reject({ code, message: 'refused' });
      return { gen: requestId, duration_s: 2, source_rate: 1, source_channels: 1, streamed: false, source_layout: 'mono' };
    });
    const { ref } = mount();
    await settle();
    await act(async () => void (await new Promise((r) => setTimeout(r, 1600))));
    const refused = fake.callsOf('native_audio_load').length;
    refuse = false;
    act(() => ref.current!.playPause());
    await settle();
    await settle();
    expect(fake.callsOf('native_audio_load').length).toBe(refused + 1);
    expect(cmds().filter((c) => c.kind === 'play')).toHaveLength(1);
  });

  it('"Play again" rebuilds at fit and plays though the file was not auto-played', async () => {
    const { cb } = mount({ autoPlay: false });
    await settle();
    expect(cmds().filter((c) => c.kind === 'play')).toHaveLength(0);
    cb.onZoomChange.mockClear();
    act(() => void callReplaySlot());
    await settle();
    await settle();
    expect(fake.callsOf('native_audio_load')).toHaveLength(2);
    expect(cmds().filter((c) => c.kind === 'play')).toHaveLength(1);
    expect(cb.onZoomChange).toHaveBeenCalledWith(expect.objectContaining({ stage: 0, multiplier: 1 }));
  });

  it.each([
    ['the engine gives the duration', 0],
    ['the page knows the duration', 2],
  ])('the first play is sent before the wave is built (%s), with no sync before it and without waiting for the fault question', async (_what, initialDuration) => {
    const order: string[] = [];
    fake.handle('native_audio_fault_state', () => (order.push('fault question'), new Promise(() => {})));
    const realCreate = FakeWaveSurfer.create;
    vi.spyOn(FakeWaveSurfer, 'create').mockImplementation((o) => {
      order.push('wave');
      return realCreate(o);
    });
    fake.handle('native_audio_cmd', ({ cmd }) => {
      order.push((cmd as { kind: string }).kind);
      return null;
    });
    // The peaks arrive before the load answers, so the wave is built from them once the player is in.
    let answer!: () => void;
    fake.handle('native_audio_load', ({ requestId }) => new Promise((r) => (answer = () => r({ gen: requestId, duration_s: 2, source_rate: 1, source_channels: 1, streamed: false, source_layout: 'mono' }))));
    const { cb } = mount({ autoPlay: true, initialDuration });
    await settle();
    await act(async () => answer());
    await settle();
    expect(order.slice(0, 3)).toEqual(['play', 'wave', 'fault question']);
    expect(order).not.toContain('sync');
    expect(cb.onReady).toHaveBeenCalledWith(2);
  });

  it('once the host is known, a new view sends its load before it asks for the peaks or the drag icon, and measures the clock again only after its play', async () => {
    const order: string[] = [];
    vi.mocked(services.sidecar.peaks).mockImplementation(async () => {
      order.push('peaks');
      return { channels: 1, peaks: [new Float32Array([0.1, 0.5, 0.2])] };
    });
    const load = ({ requestId }: Record<string, unknown>) => {
      order.push('load');
      return { gen: requestId, duration_s: 2, source_rate: 1, source_channels: 1, streamed: false, source_layout: 'mono' };
    };
    fake.handle('native_audio_load', load);
    fake.handle('native_audio_clock_now', () => (order.push('clock'), 0));
    fake.handle('plugin:path|resolve_directory', ({ path }) => (order.push('icon'), '/opt/velmo/' + String(path)));
    fake.handle('native_audio_cmd', ({ cmd }) => (order.push((cmd as { kind: string }).kind), null));
    const first = mount({ enableRegions: true });
    await settle();
    // The first load of the page measures the engine clock while it is out.
    expect(order.indexOf('clock')).toBe(order.indexOf('load') + 1);
    first.unmount();
    await settle();
    order.length = 0;
    const second = mount({ enableRegions: true, autoPlay: true });
    expect(order[0]).toBe('load');
    await settle();
    expect(order).toEqual(['load', 'peaks', 'play', 'clock']);
    expect(cmds().filter((c) => c.kind === 'play')).toHaveLength(1);
    second.unmount();
  });

  it("a drag-out of the selection carries the application's 32 x 32 icon", async () => {
    fake.handle('plugin:path|resolve_directory', ({ path }) => '/opt/velmo/' + String(path));
    fake.handle('drag_files', () => Promise.reject({ code: 'unsupported', message: 'no host drag' }));
    fake.handle('plugin:drag|start_drag', () => null);
    const plugins: FakePlugin[] = [];
    const create = FakePlugin.create;
    vi.spyOn(FakePlugin, 'create').mockImplementation(() => {
      const p = create();
      plugins.push(p);
      return p;
    });
    mount({ enableRegions: true, resolveExportedRegionPath: () => '/tmp/sel.wav' });
    await settle();
    const element = document.createElement('div');
    const region = { start: 0.5, end: 1.5, element, remove() {}, on: () => () => {} };
    act(() => plugins.forEach((p) => p.emit('region-created', region)));
    element.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }));
    element.dispatchEvent(new Event('dragstart', { cancelable: true }));
    await settle();
    expect(fake.callsOf('plugin:drag|start_drag')[0]?.args).toMatchObject({ item: ['/tmp/sel.wav'], image: '/opt/velmo/icons/32x32.png' });
  });

  it('leaving stops then disposes the player', async () => {
    const { unmount } = mount();
    await settle();
    unmount();
    await Promise.resolve();
    expect(cmds().at(-1)!.kind).toBe('stop');
    expect(fake.listenerCount('native-audio-event')).toBe(0);
  });

  it("a view replacing another sends its load before the old view's stop", async () => {
    const order: string[] = [];
    fake.handle('native_audio_load', ({ requestId, fileId }) => {
      order.push(`load ${String(fileId)}`);
      return { gen: requestId, duration_s: 2, source_rate: 1, source_channels: 1, streamed: false, source_layout: 'mono' };
    });
    fake.handle('native_audio_cmd', ({ cmd }) => (order.push((cmd as { kind: string }).kind), null));
    const { rerender } = render(<WaveformView key={7} fileId={7} initialDuration={2} autoPlay />, { wrapper });
    await settle();
    order.length = 0;
    act(() => rerender(<WaveformView key={8} fileId={8} initialDuration={2} autoPlay />));
    await settle();
    expect(order.slice(0, 3)).toEqual(['load 8', 'stop', 'play']);
  });
});
