import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeBridge } from '../test/fakeBridge';
import { EngineLink } from './engineLink';
import { NativePlayer, playheadAt, type Anchor, type FrameSource } from './nativePlayer';

let fake = new FakeBridge();

const BASE = 3 * 4294967296;
const GEN = BASE + 1;

function manualFrames(): FrameSource & { run(): void; pending: number } {
  let next = 1;
  const queue = new Map<number, () => void>();
  return {
    request(cb) {
      const id = next++;
      queue.set(id, cb);
      return id;
    },
    cancel(id) {
      queue.delete(id);
    },
    run() {
      const cbs = [...queue.values()];
      queue.clear();
      cbs.forEach((cb) => cb());
    },
    get pending() {
      return queue.size;
    },
  };
}

function setup(opts: { selection?: { start: number; end: number } | null; loopSelection?: boolean; loopFile?: boolean } = {}) {
  const cb = { onPlayChange: vi.fn(), onTimeUpdate: vi.fn(), onFinish: vi.fn(), setCursor: vi.fn() };
  const refs = {
    selection: { current: opts.selection ?? null },
    loopSelection: { current: opts.loopSelection ?? false },
    loopFile: { current: opts.loopFile ?? false },
  };
  const onFault = vi.fn();
  const frames = manualFrames();
  const player = new NativePlayer({ gen: GEN, duration: 10 }, cb, refs, { volume: 0.8, rate: 1, preservePitch: true, pitch: 0 }, onFault, link, frames);
  player.attach();
  return { player, cb, refs, onFault, frames };
}

const ev = (payload: Record<string, unknown>) => fake.emit('native-audio-event', { gen: GEN, ...payload });

let link: EngineLink;

beforeEach(async () => {
  fake = new FakeBridge();
  link = new EngineLink(fake);
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  fake.handle('native_audio_client_id_base', () => BASE);
  fake.handle('native_audio_cmd', () => null);
  // Engine clock == page clock: the offset makes the link's clockNow() equal performance.now()/1000.
  fake.handle('native_audio_clock_now', () => performance.now() * 1000);
  await link.takeAudioIdBlock();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('commands', () => {
  it('numbers every command and carries the live selection and loop flags', () => {
    const { player, refs } = setup();
    player.audition(1.5);
    refs.selection.current = { start: 1, end: 3 };
    refs.loopSelection.current = true;
    player.setRate(2, false);
    player.stop();
    const cmds = fake.callsOf('native_audio_cmd').map((c) => c.args.cmd as Record<string, any>);
    expect(cmds.map((c) => [c.kind, c.seq, c.pos_s, c.tag])).toEqual([
      ['play', BASE + 1, 1.5, undefined],
      ['sync', BASE + 2, undefined, undefined],
      ['stop', BASE + 3, undefined, 'engine.stop'],
    ]);
    expect(cmds[0].params).toEqual({
      rate: 1,
      pitch_semitones: 0,
      preserve_pitch: true,
      volume: 0.8,
      region_start_s: null,
      region_end_s: null,
      loop_region: false,
      loop_file: false,
    });
    expect(cmds[1].params).toMatchObject({ rate: 2, preserve_pitch: false, region_start_s: 1, region_end_s: 3, loop_region: true });
  });

  it('after dispose sends nothing (not even stop) and ignores events', () => {
    const { player, cb } = setup();
    player.dispose();
    player.playPause();
    ev({ kind: 'play_state', playing: true });
    expect(fake.callsOf('native_audio_cmd')).toHaveLength(0);
    expect(cb.onPlayChange).not.toHaveBeenCalled();
    expect(fake.listenerCount('native-audio-event')).toBe(0);
  });
});

describe('events', () => {
  it('ignores other gens, reports one fault, and stops the frame loop', () => {
    const { player, cb, onFault, frames } = setup();
    fake.emit('native-audio-event', { kind: 'play_state', gen: GEN - 1, playing: true });
    fake.emit('native-audio-event', { kind: 'fault', gen: GEN - 1, code: 'x', detail: '' });
    expect(cb.onPlayChange).not.toHaveBeenCalled();
    ev({ kind: 'play_state', playing: true });
    expect(frames.pending).toBe(1);
    ev({ kind: 'fault', code: 'fill_failed', detail: 'bad' });
    ev({ kind: 'fault', code: 'fill_failed', detail: 'again' });
    expect(onFault).toHaveBeenCalledTimes(1);
    expect(onFault).toHaveBeenCalledWith('fill_failed', 'bad');
    expect(player.isLive()).toBe(false);
    expect(frames.pending).toBe(0);
  });

  it('keeps only the newest 16 anchors', () => {
    const { cb, frames } = setup();
    ev({ kind: 'play_state', playing: true });
    // Twenty anchors none of which is audible yet: the playhead waits at the oldest one kept, the
    // fifth (the first four were dropped).
    const later = performance.now() / 1000 + 100;
    for (let i = 0; i < 20; i++) ev({ kind: 'anchor', pos_s: i * 0.1, mono_us: (later + i) * 1e6, latency_s: 0, rate: 1 });
    frames.run();
    expect(cb.onTimeUpdate.mock.calls.at(-1)![0]).toBeCloseTo(0.4, 9);
  });

  it('drops anchors whose numbers are not finite; a stop without a position rests at the playhead', () => {
    const { player, cb, frames } = setup();
    ev({ kind: 'play_state', playing: true });
    const now = performance.now() / 1000;
    ev({ kind: 'anchor', pos_s: 2, mono_us: (now - 1) * 1e6, latency_s: 0, rate: 1 });
    ev({ kind: 'anchor', pos_s: null, mono_us: now * 1e6, latency_s: 0, rate: 1 });
    ev({ kind: 'anchor', pos_s: 5, mono_us: null, latency_s: 0, rate: 1 });
    frames.run();
    const t = cb.onTimeUpdate.mock.calls.at(-1)![0];
    expect(t).toBeGreaterThanOrEqual(3);
    expect(t).toBeLessThan(3.5);
    // The engine paused but sent no usable position: the page stops too, where the playhead stands.
    ev({ kind: 'play_state', playing: false, finish: false, pos_s: null, mono_us: null });
    expect(player.isPlaying()).toBe(false);
    expect(cb.onPlayChange).toHaveBeenLastCalledWith(false);
    const rest = cb.setCursor.mock.calls.at(-1)![0];
    expect(rest).toBeGreaterThanOrEqual(t);
    expect(rest).toBeLessThan(3.5);
    expect(player.playheadAt(now + 50)).toBe(rest);
    expect(cb.onFinish).not.toHaveBeenCalled();
  });

  it('comes to rest in order: play change, finish, cursor, time', async () => {
    await link.measureClockOffset();
    const { cb } = setup();
    const order: string[] = [];
    cb.onPlayChange.mockImplementation((p) => order.push('play:' + p));
    cb.onFinish.mockImplementation(() => order.push('finish'));
    cb.setCursor.mockImplementation((p) => order.push('cursor:' + p));
    cb.onTimeUpdate.mockImplementation((p) => order.push('time:' + p));
    ev({ kind: 'play_state', playing: true });
    const mono = (performance.now() / 1000 + 0.3) * 1e6;
    ev({ kind: 'play_state', playing: false, finish: true, pos_s: 10, mono_us: mono, latency_s: 0 });
    await vi.advanceTimersByTimeAsync(299);
    expect(cb.onFinish).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2);
    expect(order).toEqual(['play:true', 'play:false', 'finish', 'cursor:10', 'time:10']);
  });

  it('a newer play state cancels a pending finish', async () => {
    await link.measureClockOffset();
    const { cb } = setup();
    ev({ kind: 'play_state', playing: true });
    ev({ kind: 'play_state', playing: false, finish: true, pos_s: 10, mono_us: (performance.now() / 1000 + 0.3) * 1e6, latency_s: 0 });
    await vi.advanceTimersByTimeAsync(100);
    ev({ kind: 'play_state', playing: true });
    await vi.advanceTimersByTimeAsync(500);
    expect(cb.onFinish).not.toHaveBeenCalled();
  });

  it('without a measured clock offset the finish still fires within latency + 1 s', async () => {
    const { cb } = setup();
    ev({ kind: 'play_state', playing: true });
    // An engine clock an hour ahead of the page clock (offset never measured; an engine up for an
    // hour). The difference fits a timer, so only the cap brings the finish in.
    ev({ kind: 'play_state', playing: false, finish: true, pos_s: 10, mono_us: (performance.now() / 1000 + 3600) * 1e6, latency_s: 0.2 });
    await vi.advanceTimersByTimeAsync(1100);
    expect(cb.onFinish).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(150);
    expect(cb.onFinish).toHaveBeenCalledTimes(1);
  });
});

describe('playheadAt', () => {
  const base = { playing: true, rest: 0, duration: 10, selection: null, loopSelection: false, loopFile: false };
  const a = (pos: number, audibleAt: number, rate = 1): Anchor => ({ pos, audibleAt, rate });

  it.each([
    ['before any anchor is audible: the first anchor position', { anchors: [a(2, 100)] }, 99, 2],
    ['no anchors: the rest position', { anchors: [], rest: 4 }, 50, 4],
    ['not playing: the rest position', { anchors: [a(1, 0)], playing: false, rest: 3 }, 50, 3],
    ['newest audible anchor and its rate', { anchors: [a(0, 0, 1), a(1, 1, 2), a(9, 50, 1)] }, 2, 3],
    ['looping selection 1..3 wraps 3.5 to 1.5', { anchors: [a(1, 0)], selection: { start: 1, end: 3 }, loopSelection: true }, 2.5, 1.5],
    ['selection without loop holds at its end', { anchors: [a(1, 0)], selection: { start: 1, end: 3 } }, 2.5, 3],
    ['whole-file loop wraps 10.25 to 0.25', { anchors: [a(10, 0.25)], loopFile: true }, 0.5, 0.25],
    ['past the end without a loop: the duration', { anchors: [a(9, 0)] }, 3, 10],
  ])('%s', (_label, over, now, expected) => {
    expect(playheadAt(now, { ...base, ...(over as object) } as Parameters<typeof playheadAt>[1])).toBeCloseTo(expected, 9);
  });
});
