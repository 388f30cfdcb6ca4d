import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BridgeContext } from '../bridge';
import { FakeBridge } from '../test/fakeBridge';
import type { ReactNode } from 'react';
import { assembleAlerts, formatBytesShort, initialHealState, modelWarmupText, type HealState, type StatusAlert } from './alerts';
import { modelsHealFaultAlert, StatusBar, useModelsHeal, type StatusBarProps } from './StatusBar';

let fake = new FakeBridge();
const withBridge = ({ children }: { children: ReactNode }) => <BridgeContext.Provider value={fake}>{children}</BridgeContext.Provider>;


beforeEach(() => {
  fake = new FakeBridge();
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
});

const alert = (id: string, priority: number, detail: StatusAlert['detail'] = null): StatusAlert => ({
  id,
  summary: `summary of ${id}`,
  priority,
  detail,
});

function bar(patch: Partial<StatusBarProps> = {}) {
  const props: StatusBarProps = {
    isIngesting: false,
    isStopping: false,
    progress: null,
    onIngestClick: () => {},
    repair: null,
    removal: null,
    heal: initialHealState,
    onCancelHeal: () => {},
    sidecarReady: true,
    modelReady: true,
    alerts: [],
    ...patch,
  };
  return <StatusBar {...props} />;
}

describe('alert order', () => {
  it('priority 12 and 9 plus the warm-up: the 9 is shown with +2', () => {
    const sorted = assembleAlerts([alert('index-drift', 12), alert('output-device-blocked', 9)], initialHealState, true, false);
    expect(sorted.map((a) => a.id)).toEqual(['output-device-blocked', 'index-drift', 'clap-warmup']);
    render(bar({ alerts: [alert('index-drift', 12), alert('output-device-blocked', 9)], modelReady: false }));
    expect(screen.getByTitle('summary of output-device-blocked')).toHaveTextContent('+2');
    expect(screen.getByTitle('2 more status messages')).toBeInTheDocument();
  });

  it('equal priorities keep the order they were added in', () => {
    const list = [alert('playback-alert-engine_missing', 6), alert('playback-alert-engine_gone', 6), alert('x', 1)];
    expect(assembleAlerts(list, initialHealState, true, true).map((a) => a.id)).toEqual([
      'x',
      'playback-alert-engine_missing',
      'playback-alert-engine_gone',
    ]);
  });

  it('a running heal replaces the warm-up entry', () => {
    const heal: HealState = { ...initialHealState, phase: 'verifying' };
    const ids = assembleAlerts([], heal, true, false).map((a) => [a.id, a.summary]);
    expect(ids).toEqual([['models-heal-progress', 'Verifying downloaded models']]);
    expect(assembleAlerts([], initialHealState, true, false)[0].summary).toBe(modelWarmupText);
  });
});

describe('heal progress', () => {
  it('shows decimal sizes and a Cancel button while downloading', () => {
    const onCancelHeal = vi.fn();
    const heal: HealState = { ...initialHealState, phase: 'downloading', downloadedBytes: 250_000_000, totalBytes: 1_500_000_000 };
    render(bar({ heal, onCancelHeal }));
    expect(screen.getByText('250 MB / 1.5 GB')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onCancelHeal).toHaveBeenCalled();
  });

  it('shows no sizes without a total', () => {
    render(bar({ heal: { ...initialHealState, phase: 'downloading', downloadedBytes: 5 } }));
    expect(screen.getByText('Restoring sound-matching models')).toBeInTheDocument();
    expect(screen.queryByText(/ \/ /)).toBeNull();
  });

  it.each([
    [1e9, '1.0 GB'],
    [999_999_999, '1000 MB'],
    [1e6, '1 MB'],
    [999_499, '999 KB'],
    [0, '1 KB'],
  ])('formatBytesShort(%d) is %s', (b, text) => expect(formatBytesShort(b)).toBe(text));
});

describe('models-heal fault', () => {
  it('degraded: the fault alert with Retry download only when it can retry', async () => {
    const retry = vi.fn(() => Promise.reject('a model download is already running'));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const heal: HealState = { ...initialHealState, phase: 'degraded', error: 'manifest signature invalid', canRetry: true };
    const a = modelsHealFaultAlert(heal, retry)!;
    expect(a).toMatchObject({ id: 'models-heal-fault', priority: 30, summary: 'Sound-matching models are outdated' });
    expect(assembleAlerts([a], heal, true, true).map((x) => x.id)).toEqual(['models-heal-fault']);
    render(bar({ heal, alerts: [a] }));
    fireEvent.click(screen.getByRole('button', { name: /Sound-matching models are outdated/ }));
    const popover = screen.getByRole('dialog', { name: 'Status detail' });
    expect(popover).toHaveTextContent('manifest signature invalid');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Retry download' }));
    });
    expect(retry).toHaveBeenCalled();
    expect(err.mock.calls[0][0]).toBe('[models-heal] retry failed:');
    expect(screen.getByRole('button', { name: 'Retry download' })).toBeEnabled();
    expect(modelsHealFaultAlert({ ...heal, canRetry: false }, retry)).not.toBeNull();
    expect(modelsHealFaultAlert({ ...heal, phase: 'done' }, retry)).toBeNull();
  });

  it('Escape closes the popover before anything else sees it', () => {
    const heal: HealState = { ...initialHealState, phase: 'failed', canRetry: false };
    const a = modelsHealFaultAlert(heal, async () => {})!;
    const later = vi.fn();
    document.addEventListener('keydown', later);
    render(bar({ heal, alerts: [a] }));
    fireEvent.click(screen.getByRole('button', { name: /Sound-matching models unavailable/ }));
    expect(screen.getByRole('dialog', { name: 'Status detail' })).toHaveTextContent('download failed');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(later).not.toHaveBeenCalled();
    document.removeEventListener('keydown', later);
  });
});

describe('right half', () => {
  it('shows "All files up to date" for 4 s after indexing ends', () => {
    vi.useFakeTimers();
    const { rerender } = render(bar({ isIngesting: true, progress: { stage_label: 'Embedding', stage_filename: 'rain.wav', current: 3, total: 9 } }));
    expect(screen.getByRole('button', { name: /Embedding/ })).toHaveAttribute(
      'title',
      'Embedding rain.wav  3/9 - click for library options',
    );
    rerender(bar({ isIngesting: false }));
    expect(screen.getByText('All files up to date')).toBeInTheDocument();
    act(() => void vi.advanceTimersByTime(4000));
    expect(screen.queryByText('All files up to date')).toBeNull();
    vi.useRealTimers();
  });
});

describe('useModelsHeal', () => {
  it('an event that arrives before the state answer wins', async () => {
    let answer!: (v: unknown) => void;
    fake.handle('get_models_heal_state', () => new Promise((r) => (answer = r)));
    const { result } = renderHook(() => useModelsHeal(), { wrapper: withBridge });
    await act(async () => {});
    act(() => fake.emit('models-heal:state', { phase: 'downloading', modelsVersion: 'v1', canRetry: false }));
    await act(async () => answer({ phase: 'idle', modelsVersion: '', canRetry: false }));
    expect(result.current.heal.phase).toBe('downloading');
  });

  it('takes the answer while no event came', async () => {
    fake.handle('get_models_heal_state', () => ({ phase: 'failed', modelsVersion: '', canRetry: true }));
    const { result, unmount } = renderHook(() => useModelsHeal(), { wrapper: withBridge });
    await act(async () => {});
    expect(result.current.heal.phase).toBe('failed');
    unmount();
    expect(fake.listenerCount('models-heal:state')).toBe(0);
  });
});
