import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeBridge } from '../test/fakeBridge';
import { pageWrapper, testServices } from '../test/pageServices';
import { holdReplaySlot } from './replaySlot';
import {
  describePlaybackAlert,
  outputNoticeEntry,
  playbackAlertEntries,
  stallEntry,
  useOutputNotice,
  usePlaybackAlerts,
  useSourceStall,
} from './playbackAlerts';
import type { PageServices } from '../app/pageServices';

let fake = new FakeBridge();

let services: PageServices;
let wrapper: ReturnType<typeof pageWrapper>;

beforeEach(() => {
  fake = new FakeBridge();
  services = testServices({ bridge: fake });
  wrapper = pageWrapper(services);
  vi.useFakeTimers();
  fake.handle('diag_ingest', () => null);
  fake.handle('native_audio_enabled', () => true);
  fake.handle('native_audio_client_id_base', () => 4294967296);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

describe('output notice', () => {
  it('a failure the owner retries is not shown when the output opens before retry + 500 ms', async () => {
    const { result } = renderHook(() => useOutputNotice(), { wrapper });
    act(() => fake.emit('native-audio-stream', { state: 'error', code: 'other', error: 'x', retry_in_ms: 1500 }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    act(() => fake.emit('native-audio-stream', { state: 'open' }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    expect(result.current.blocked).toBe(false);
  });

  it('a busy device shows at once, then names its holders', async () => {
    let answer!: (v: unknown) => void;
    fake.handle('native_audio_output_holders', () => new Promise((r) => (answer = r)));
    const { result } = renderHook(() => useOutputNotice(), { wrapper });
    act(() => fake.emit('native-audio-stream', { state: 'error', code: 'device_busy', error: 'busy', retry_in_ms: 3000 }));
    expect(outputNoticeEntry(result.current)?.summary).toBe('Audio output is in use by another application');
    await act(async () => answer([{ pid: 1, name: 'discord' }, { pid: 2, name: 'ZOOM' }]));
    expect(outputNoticeEntry(result.current)?.summary).toBe('Audio output is in use by Discord, Zoom');
  });

  it('a refused format offers no Retry button', () => {
    const { result } = renderHook(() => useOutputNotice(), { wrapper });
    act(() => fake.emit('native-audio-stream', { state: 'error', code: 'format_refused', error: 'x' }));
    render(<>{outputNoticeEntry(result.current)!.detail}</>);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Sound settings' })).toBeInTheDocument();
    expect(screen.getByText(/Velmo cannot play any audio until the output opens\./)).toBeInTheDocument();
  });
});

describe('source stall', () => {
  it('shows a stall once it has lasted 2 s, unless it ends first', async () => {
    const { result } = renderHook(() => useSourceStall(), { wrapper });
    act(() => fake.emit('native-audio-event', { kind: 'stall', gen: 5, stalled: true, elapsed_ms: 500, error: 'io' }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(1499)));
    expect(result.current.stalled).toBe(false);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(result.current.stalled).toBe(true);
    act(() => fake.emit('native-audio-event', { kind: 'stall', gen: 5, stalled: false }));
    expect(result.current.stalled).toBe(false);
    act(() => fake.emit('native-audio-event', { kind: 'stall', gen: 6, stalled: true, elapsed_ms: 3000 }));
    render(<>{stallEntry(result.current)!.detail}</>);
    expect(screen.getByText(/not responding \(3s\)\./)).toBeInTheDocument();
    act(() => fake.emit('native-audio-event', { kind: 'stall', gen: 5, stalled: false }));
    expect(result.current.stalled).toBe(true);
  });
});

describe('playback alerts', () => {
  it('ignores an older table refusal and lets an event beat the state answer', async () => {
    let stateAnswer!: (v: unknown) => void;
    fake.handle('native_audio_engine_gone', () => false);
    fake.handle('native_audio_table_refusal_state', () => new Promise((r) => (stateAnswer = r)));
    const { result } = renderHook(() => usePlaybackAlerts(), { wrapper });
    await flush();
    act(() => fake.emit('native-audio-event', { kind: 'table_refused', gen: 6, epoch: 1, refused: true, reason: 'r6' }));
    act(() => fake.emit('native-audio-event', { kind: 'table_refused', gen: 5, epoch: 1, refused: true, reason: 'r5' }));
    await act(async () => stateAnswer({ gen: 7, epoch: 1, reason: 'late' }));
    expect(result.current.sourceRefused).toEqual({ gen: 6, epoch: 1, reason: 'r6' });
  });

  it('counts nothing when the reconnect is refused; a counted replay turns into "retry did not help" after 4 s', async () => {
    fake.handle('native_audio_force_reopen', () => false);
    const { result } = renderHook(() => usePlaybackAlerts(), { wrapper });
    await flush();
    act(() => fake.emit('native-audio-event', { kind: 'delivery', diverged: true, divergence: 'silent', device_gen: 1, source_gen: 2, elapsed_ms: 900 }));
    await act(() => result.current.act('delivery'));
    expect(result.current.retries.delivery.attempts).toBe(0);

    act(() => fake.emit('native-audio-event', { kind: 'table_refused', gen: 9, epoch: 1, refused: true, reason: 'x' }));
    await act(() => result.current.act('source_refused'));
    expect(result.current.retries.source_refused.attempts).toBe(0); // no view holds the replay slot
    const release = holdReplaySlot(() => {});
    await act(() => result.current.act('source_refused'));
    release();
    const entry = () => playbackAlertEntries(result.current).find((e) => e.id === 'playback-alert-source_refused')!;
    expect(entry().summary).toBe('This file could not be played');
    await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    expect(entry().summary).toBe('This file could not be played - retry did not help');
    render(<>{entry().detail}</>);
    expect(screen.getByText(/Loading it again did not help/)).toBeInTheDocument();
    expect(screen.getByText(/\(1 attempt\)/)).toBeInTheDocument();
  });

  it('does not relaunch when the preview section cannot be saved, then relaunches on "Restart anyway"', async () => {
    fake.handle('persist_recovery_snapshot', () => true);
    fake.handle('discard_recovery_file_snapshot', () => true);
    fake.handle('relaunch_app', () => new Promise(() => {}));
    services.recovery.register('search', () => ({ q: 'x' }));
    services.recovery.register('preview', () => {
      throw new Error('no');
    });
    const { result } = renderHook(() => usePlaybackAlerts(), { wrapper });
    await flush();
    act(() => fake.emit('native-audio-engine-gone', null));
    await act(() => result.current.act('engine_gone'));
    expect(fake.callsOf('relaunch_app')).toHaveLength(0);
    const entry = playbackAlertEntries(result.current).find((e) => e.id === 'playback-alert-engine_gone')!;
    expect(entry.summary).toBe("Velmo's audio engine has stopped - session only partly saved");
    render(<>{entry.detail}</>);
    expect(screen.getByText(/restarting will lose your region and playback settings\./)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Restart anyway' })).toBeInTheDocument();
    await act(() => result.current.act('engine_gone'));
    await flush();
    expect(fake.callsOf('relaunch_app')).toHaveLength(1);
  });

  it('reports the missing engine when the probe finds no host', async () => {
    fake.handle('native_audio_enabled', () => false);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { result } = renderHook(() => usePlaybackAlerts(), { wrapper });
    await flush();
    expect(result.current.engineMissing).toBe(true);
    expect(describePlaybackAlert('engine_missing', { attempts: 0, pendingSince: null }, 0, undefined).summary).toBe('Velmo has no audio engine');
  });
});
