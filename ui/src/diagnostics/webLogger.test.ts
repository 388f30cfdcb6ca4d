import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { errorClass, WebLogger, type WebRecord } from './webLogger';

let fake = new FakeBridge();

const batches = () => fake.callsOf('diag_ingest').map((c) => (c.args.records as WebRecord[]).map((r) => r.seq));

let logger: WebLogger;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  logger = new WebLogger(fake);
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('batching', () => {
  it('sends 49 records together after one second and the 50th at once', () => {
    for (let i = 0; i < 49; i++) logger.record('app.mount', 'INFO', { i });
    expect(batches()).toEqual([]);
    vi.advanceTimersByTime(999);
    expect(batches()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(batches()).toHaveLength(1);
    expect(batches()[0]).toHaveLength(49);

    for (let i = 0; i < 50; i++) logger.record('app.mount', 'INFO');
    expect(batches()).toHaveLength(2);
    expect(batches()[1]).toHaveLength(50);
    vi.advanceTimersByTime(2000);
    expect(batches()).toHaveLength(2); // the cancelled timer sends nothing more
  });

  it('flushes at once at ERROR, taking everything queued before', () => {
    logger.record('app.mount', 'INFO');
    logger.record('sidecar.retry', 'WARN');
    logger.record('error.uncaught', 'ERROR');
    expect(batches()).toEqual([[0, 1, 2]]);
  });

  it('keeps the newest 500 records when nothing is sent', () => {
    logger.config.flushAtCount = 10_000;
    for (let i = 0; i < 600; i++) logger.record('app.mount', 'INFO');
    const q = logger.queued();
    expect(q).toHaveLength(500);
    expect(q[0].seq).toBe(100);
    expect(q[499].seq).toBe(599);
  });

  it('loses a rejected batch and sends later records normally', async () => {
    fake.handle('diag_ingest', () => {
      throw 'intake closed';
    });
    logger.record('error.uncaught', 'ERROR');
    await Promise.resolve();
    fake.handle('diag_ingest', () => null);
    logger.record('error.uncaught', 'ERROR');
    expect(batches()).toEqual([[0], [1]]);
  });
});

describe('records', () => {
  it('carry the launch id only once the context has answered', async () => {
    let answer!: (v: unknown) => void;
    fake.handle('diag_launch_context', () => new Promise((r) => (answer = r)));
    logger.record('app.mount', 'INFO');
    answer({ launch_id: 'L-1', app_version: '1.0.0', variant: 'search' });
    await Promise.resolve();
    await Promise.resolve();
    logger.record('app.mount', 'INFO', { variant: 'search' });
    const [a, b] = logger.queued();
    expect(a.launch_id).toBe('');
    expect(b).toMatchObject({ launch_id: 'L-1', proc: 'web', seq: 1, level: 'INFO', event: 'app.mount', msg: 'app.mount' });
    expect(b.fields).toEqual({ variant: 'search' });
    expect(b.ts).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(fake.callsOf('diag_launch_context')).toHaveLength(1);
  });

  it('are not made outside the desktop host', () => {
    fake.present = false;
    logger.record('error.uncaught', 'ERROR');
    expect(logger.queued()).toHaveLength(0);
    expect(fake.calls).toHaveLength(0);
  });

  it.each([
    [new TypeError('x'), 'TypeError'],
    [Object.assign(new Error('x'), { name: '' }), 'Error'],
    ['text', 'string'],
    [undefined, 'undefined'],
    [{ a: 1 }, 'object'],
    [42, 'number'],
  ])('errorClass(%s) is %s', (value, expected) => {
    expect(errorClass(value)).toBe(expected);
  });

  it('records uncaught rejections and flushes before unload', () => {
    logger.installPageHooks();
    logger.installPageHooks(); // a second install adds nothing
    const ev = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.defineProperty(ev, 'reason', { value: 'plain text' });
    window.dispatchEvent(ev);
    const sent = fake.callsOf('diag_ingest').flatMap((c) => c.args.records as WebRecord[]);
    expect(sent).toHaveLength(1);
    expect(sent[0].fields).toEqual({ error_class: 'string', where: 'unhandledrejection' });

    logger.record('app.mount', 'INFO');
    window.dispatchEvent(new Event('beforeunload'));
    expect(batches()).toHaveLength(2);
  });
});
