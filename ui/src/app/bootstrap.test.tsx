import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { WebLogger } from '../diagnostics/webLogger';
import { bootstrapPage, raceRecoveryPeek } from './bootstrap';

let fake = new FakeBridge();

const rendered = vi.hoisted(() => ({ logger: undefined as unknown, bridge: undefined as unknown }));
vi.mock('./AppRoot', () => ({
  AppRoot: ({ logger, bridge }: { logger?: unknown; bridge?: unknown }) => {
    rendered.logger = logger;
    rendered.bridge = bridge;
    return <p>root</p>;
  },
}));

const KEYS = ['velmo-rate', 'velmo-pitch-shift', 'velmo-density'];

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
  for (const k of KEYS) window.localStorage.setItem(k, 'x');
});
afterEach(() => {
  vi.useRealTimers();
  window.localStorage.clear();
});

describe('bootstrap', () => {
  it('hands its bridge and its logger to the root, after peeking through the one and recording the mount in the other', async () => {
    fake.handle('peek_recovery_file_snapshot', () => null);
    const logger = new WebLogger(fake, { flushAtCount: 10_000 });
    await act(async () => {
      await bootstrapPage(document.createElement('div'), fake, logger);
    });
    expect(rendered.bridge).toBe(fake);
    expect(rendered.logger).toBe(logger);
    expect(fake.callsOf('peek_recovery_file_snapshot')).toHaveLength(1);
    expect(logger.queued().map((r) => [r.event, r.seq])).toEqual([['app.mount', 0]]);
  });

  it('keeps the playback settings when a snapshot is pending, before the first frame', async () => {
    fake.handle('peek_recovery_file_snapshot', () => JSON.stringify({ ts: Date.now(), reason: 'r', sections: {} }));
    const root = document.createElement('div');
    await act(async () => {
      await bootstrapPage(root, fake);
    });
    expect(KEYS.map((k) => window.localStorage.getItem(k))).toEqual(['x', 'x', 'x']);
    expect(root.textContent).toBe('root');
  });

  it('removes them on a normal start, and waits at most 2 s for a hanging peek', async () => {
    fake.handle('peek_recovery_file_snapshot', () => new Promise(() => {}));
    const root = document.createElement('div');
    let done = false;
    const boot = bootstrapPage(root, fake).then(() => (done = true));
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
    await expect(raceRecoveryPeek(fake)).resolves.toBe(false);
  });
});
