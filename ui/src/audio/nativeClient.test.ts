import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeBridge } from '../test/fakeBridge';
import {
  classifyLoadError,
  loadRetryPolicy,
  NativeAudioClient,
  withLoadRetry,
  type RetryClock,
} from './nativeClient';
import { WebLogger } from '../diagnostics/webLogger';

let fake = new FakeBridge();

// Above 2^32 with its low 32 bits clear: a bit operator anywhere on the way turns BASE + 1 into 1.
const BASE = 7 * 4294967296;

function fakeClock(): RetryClock & { t: number; sleeps: number[] } {
  const c = {
    t: 0,
    sleeps: [] as number[],
    now: () => c.t,
    sleep: async (ms: number) => {
      c.sleeps.push(ms);
      c.t += ms;
    },
  };
  return c;
}

const refs = () => ({ selection: { current: null }, loopSelection: { current: false }, loopFile: { current: false } });
const callbacks = () => ({ onPlayChange: vi.fn(), onTimeUpdate: vi.fn(), onFinish: vi.fn(), setCursor: vi.fn() });
const settings = { volume: 0.8, rate: 1, preservePitch: true, pitch: 0 };
const loadAnswer = { gen: BASE + 1, duration_s: 2, source_rate: 48000, source_channels: 2, device_rate: 48000, streamed: false, source_layout: 'stereo' };

let client: NativeAudioClient;

beforeEach(() => {
  fake = new FakeBridge();
  fake.handle('diag_ingest', () => null);
  client = new NativeAudioClient(fake, new WebLogger(fake));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('audio id block', () => {
  it('starts both counters at the base and advances them separately', async () => {
    fake.handle('native_audio_client_id_base', () => BASE);
    expect(await client.link.takeAudioIdBlock()).toBe(BASE);
    expect(client.link.nextLoadRequestId()).toBe(BASE + 1);
    expect(client.link.nextTransportSeq()).toBe(BASE + 1);
    expect(client.link.nextTransportSeq()).toBe(BASE + 2);
    expect(client.link.nextLoadRequestId()).toBe(BASE + 2);
  });

  it.each([
    ['not a number', '5'],
    ['not a safe integer', 2 ** 60],
    ['zero (not above the highest issued)', 0],
    ['a fraction', 4294967296.5],
  ])('refuses an answer that is %s', async (_label, answer) => {
    fake.handle('native_audio_client_id_base', () => answer);
    await expect(client.link.takeAudioIdBlock()).rejects.toMatchObject({ code: 'audio_client_unattached' });
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining('(VELMO-204)'));
    expect(() => client.link.nextTransportSeq()).toThrowError();
  });

  it('forgets a request that timed out and asks again', async () => {
    vi.useFakeTimers();
    fake.handle('native_audio_client_id_base', () => new Promise(() => {}));
    const first = client.link.takeAudioIdBlock();
    const check = expect(first).rejects.toMatchObject({ message: expect.stringContaining('no answer within 2000 ms') });
    await vi.advanceTimersByTimeAsync(2000);
    await check;
    fake.handle('native_audio_client_id_base', () => BASE);
    expect(await client.link.takeAudioIdBlock()).toBe(BASE);
    expect(fake.callsOf('native_audio_client_id_base')).toHaveLength(2);
  });

  it('shares one pending request', async () => {
    fake.handle('native_audio_client_id_base', () => BASE);
    const [a, b] = await Promise.all([client.link.takeAudioIdBlock(), client.link.takeAudioIdBlock()]);
    expect(a).toBe(b);
    expect(fake.callsOf('native_audio_client_id_base')).toHaveLength(1);
  });
});

describe('host probe', () => {
  it.each([
    [() => fake.handle('native_audio_enabled', () => false), 'refused', 'answered_not_true'],
    [() => fake.handle('native_audio_enabled', () => Promise.reject('boom')), 'absent', 'invoke_rejected'],
    [() => (fake.present = false), 'absent', 'no_bridge'],
  ])('classifies and logs the first non-present answer once', async (setup, presence, reason) => {
    setup();
    expect(await client.probeNativeHost()).toBe(presence);
    expect(await client.probeNativeHost()).toBe(presence);
    const records = fake
      .callsOf('diag_ingest')
      .flatMap((c) => c.args.records as Array<{ event: string; fields: Record<string, unknown> }>)
      .filter((r) => r.event.startsWith('audio.native_host'));
    // Without a bridge the logger does nothing; with one, exactly one record.
    if (fake.present) {
      expect(records).toHaveLength(1);
      expect(records[0].fields.host_fault).toBe(reason);
    }
    expect((console.error as ReturnType<typeof vi.fn>).mock.calls.filter((c) => String(c[0]).includes(reason))).toHaveLength(1);
  });

  it('times out as absent and keeps a present answer for the page, telling listeners on change', async () => {
    vi.useFakeTimers();
    fake.handle('native_audio_enabled', () => new Promise(() => {}));
    const seen: string[] = [];
    client.subscribeHostPresence((p) => seen.push(p));
    const p = client.probeNativeHost();
    await vi.advanceTimersByTimeAsync(2000);
    expect(await p).toBe('absent');
    fake.handle('native_audio_enabled', () => true);
    fake.handle('native_audio_client_id_base', () => BASE);
    expect(await client.probeNativeHost()).toBe('present');
    expect(await client.probeNativeHost()).toBe('present');
    expect(fake.callsOf('native_audio_enabled')).toHaveLength(2);
    expect(seen).toEqual(['absent', 'present']);
  });
});

describe('load retry', () => {
  const failing = (code: string) => async () => {
    throw { code, message: code };
  };

  it('retries only the retryable codes with the back-off, within the budget', async () => {
    const clock = fakeClock();
    const attempt = vi.fn(failing('stream_not_open'));
    await expect(withLoadRetry(attempt, clock, loadRetryPolicy, () => false)).rejects.toMatchObject({ code: 'stream_not_open' });
    expect(attempt).toHaveBeenCalledTimes(4);
    expect(clock.sleeps).toEqual([50, 150, 400]);
    expect(attempt.mock.calls.map((c) => (c as unknown[])[1])).toEqual([1500, 1450, 1300, 900]);
  });

  it('skips a retry whose back-off would pass the budget', async () => {
    const clock = fakeClock();
    // Each attempt takes 500 ms: the third ends at 1700 ms, so the 400 ms pause no longer fits.
    const attempt = vi.fn(async () => {
      clock.t += 500;
      throw { code: 'output_device_gone', message: '' };
    });
    await expect(withLoadRetry(attempt, clock, loadRetryPolicy, () => false)).rejects.toBeTruthy();
    expect(attempt).toHaveBeenCalledTimes(3);
    expect(clock.sleeps).toEqual([50, 150]);
  });

  it.each(['output_device_busy', 'output_format_refused', 'load_failed', 'superseded'])('never retries %s', async (code) => {
    const attempt = vi.fn(failing(code));
    await expect(withLoadRetry(attempt, fakeClock(), loadRetryPolicy, () => false)).rejects.toMatchObject({ code });
    expect(attempt).toHaveBeenCalledTimes(1);
  });

  it('ends with the last error when aborted during the pause', async () => {
    let aborted = false;
    const clock = fakeClock();
    clock.sleep = async (ms) => {
      clock.t += ms;
      aborted = true;
    };
    const attempt = vi.fn(failing('output_open_failed'));
    await expect(withLoadRetry(attempt, clock, loadRetryPolicy, () => aborted)).rejects.toMatchObject({ code: 'output_open_failed' });
    expect(attempt).toHaveBeenCalledTimes(1);
  });

  it('classifies load errors', () => {
    expect(classifyLoadError({ code: 'file_unavailable' })).toBe('unavailable');
    expect(classifyLoadError({ code: 'file_missing' })).toBe('missing');
    expect(classifyLoadError({ code: 'load_failed' })).toBe('format');
    expect(classifyLoadError({ code: 'source_fetch_failed' })).toBe('read');
    expect(classifyLoadError('text')).toBe('other');
    expect(classifyLoadError({ code: 7 })).toBe('other');
  });
});

describe('openNativePlayer', () => {
  beforeEach(() => {
    fake.handle('native_audio_client_id_base', () => BASE);
    fake.handle('native_audio_clock_now', () => 5_000_000);
    fake.handle('native_audio_cancel_load', () => null);
    fake.handle('native_audio_fault_state', () => null);
    fake.handle('native_audio_cmd', () => null);
  });

  const kinds = () => fake.callsOf('native_audio_cmd').map((c) => (c.args.cmd as { kind: string }).kind);
  const nextTask = () => new Promise((r) => setTimeout(r, 0));

  it('loads with the first request id, adopts, and syncs the settings once the caller sent nothing', async () => {
    fake.handle('native_audio_load', () => loadAnswer);
    const player = await client.openNativePlayer(3, callbacks(), refs(), settings, vi.fn(), new AbortController().signal);
    expect(fake.callsOf('native_audio_load')[0].args).toEqual({ fileId: 3, requestId: BASE + 1, maxWaitMs: 1500 });
    expect(player.sourceGen).toBe(BASE + 1);
    expect(player.duration).toBe(2);
    await nextTask();
    expect(kinds()).toEqual(['sync']);
    const cmd = fake.callsOf('native_audio_cmd')[0].args.cmd as Record<string, unknown>;
    expect(cmd).toMatchObject({ kind: 'sync', seq: BASE + 1, gen: BASE + 1 });
    expect(fake.listenerCount('audio-output-changed')).toBe(1);
    expect(fake.listenerCount('native-audio-event')).toBe(1);
  });

  it('a play sent at once goes first, carrying the settings, and no sync follows it', async () => {
    fake.handle('native_audio_load', () => loadAnswer);
    const player = await client.openNativePlayer(3, callbacks(), refs(), settings, vi.fn(), new AbortController().signal);
    player.playFromStart();
    await nextTask();
    expect(kinds()).toEqual(['play']);
    expect(fake.callsOf('native_audio_cmd')[0].args.cmd).toMatchObject({
      kind: 'play',
      seq: BASE + 1,
      pos_s: 0,
      params: { rate: settings.rate, volume: settings.volume, pitch_semitones: settings.pitch, preserve_pitch: settings.preservePitch },
    });
  });

  it('cancels at once on abort during the load and again when the answer is a success', async () => {
    let answer!: (v: unknown) => void;
    fake.handle('native_audio_load', () => new Promise((r) => (answer = r)));
    const ctl = new AbortController();
    const p = client.openNativePlayer(3, callbacks(), refs(), settings, vi.fn(), ctl.signal);
    await vi.waitFor(() => expect(fake.callsOf('native_audio_load')).toHaveLength(1));
    ctl.abort();
    expect(fake.callsOf('native_audio_cancel_load')).toEqual([{ name: 'native_audio_cancel_load', args: { requestId: BASE + 1 } }]);
    answer(loadAnswer);
    await expect(p).rejects.toEqual({ code: 'superseded', message: 'load aborted before the engine was built' });
    expect(fake.callsOf('native_audio_cancel_load')).toHaveLength(2);
  });

  it('asks for an earlier fault beside the first commands: such a fault reaches onFault and cancels; a refused load cancels', async () => {
    fake.handle('native_audio_load', () => loadAnswer);
    let answer!: (v: unknown) => void;
    fake.handle('native_audio_fault_state', () => new Promise((r) => (answer = r)));
    const onFault = vi.fn();
    // The player comes back before the fault question is asked; its settings are synced beside it.
    const player = await client.openNativePlayer(3, callbacks(), refs(), settings, onFault, new AbortController().signal);
    expect(fake.callsOf('native_audio_fault_state')).toHaveLength(0);
    await vi.waitFor(() => expect(fake.callsOf('native_audio_fault_state')).toHaveLength(1));
    expect(kinds()).toEqual(['sync']);
    answer({ gen: player.sourceGen, code: 'fill_failed', detail: 'bad bytes' });
    await vi.waitFor(() => expect(onFault).toHaveBeenCalledWith('fill_failed', 'bad bytes'));
    expect(player.isLive()).toBe(false);
    expect(fake.callsOf('native_audio_cancel_load')).toHaveLength(1);

    fake.handle('native_audio_load', () => Promise.reject({ code: 'file_missing', message: 'gone' }));
    await expect(client.openNativePlayer(4, callbacks(), refs(), settings, vi.fn(), new AbortController().signal)).rejects.toMatchObject({
      code: 'file_missing',
    });
    expect(fake.callsOf('native_audio_cancel_load').at(-1)!.args).toEqual({ requestId: BASE + 2 });
  });

  it('fails unattached when the block cannot be taken', async () => {
    fake.handle('native_audio_client_id_base', () => Promise.reject('no host'));
    await expect(client.openNativePlayer(3, callbacks(), refs(), settings, vi.fn(), new AbortController().signal)).rejects.toMatchObject({
      code: 'audio_client_unattached',
    });
    expect(fake.callsOf('native_audio_load')).toHaveLength(0);
  });
});
