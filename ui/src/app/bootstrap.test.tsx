import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeBridge';
import { bootstrapPage, raceRecoveryPeek } from './bootstrap';

vi.mock('../bridge', async () => (await import('../test/fakeBridge')).bridgeModule);
vi.mock('./AppRoot', () => ({ AppRoot: () => <p>root</p> }));

const KEYS = ['velmo-rate', 'velmo-pitch-shift', 'velmo-density'];

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
  for (const k of KEYS) window.localStorage.setItem(k, 'x');
});
afterEach(() => {
  vi.useRealTimers();
  window.localStorage.clear();
});

describe('bootstrap', () => {
  it('keeps the playback settings when a snapshot is pending, before the first frame', async () => {
    fake.handle('peek_recovery_file_snapshot', () => JSON.stringify({ ts: Date.now(), reason: 'r', sections: {} }));
    const root = document.createElement('div');
    await act(async () => {
      await bootstrapPage(root);
    });
    expect(KEYS.map((k) => window.localStorage.getItem(k))).toEqual(['x', 'x', 'x']);
    expect(root.textContent).toBe('root');
  });

  it('removes them on a normal start, and waits at most 2 s for a hanging peek', async () => {
    fake.handle('peek_recovery_file_snapshot', () => new Promise(() => {}));
    const root = document.createElement('div');
    let done = false;
    const boot = bootstrapPage(root).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1999);
    expect(done).toBe(false);
    expect(root.textContent).toBe('');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
      await boot;
    });
    expect(KEYS.map((k) => window.localStorage.getItem(k))).toEqual([null, null, null]);
    expect(root.textContent).toBe('root');
  });

  it('a failed peek counts as not pending', async () => {
    fake.handle('peek_recovery_file_snapshot', () => {
      throw 'unreadable';
    });
    await expect(raceRecoveryPeek()).resolves.toBe(false);
  });
});
