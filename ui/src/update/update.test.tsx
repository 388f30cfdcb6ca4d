import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { WebLogger, type WebRecord } from '../diagnostics/webLogger';
import { pageWrapper, testServices } from '../test/pageServices';
import { createProgressTracker, useUpdater, type UpdaterApi } from './useUpdater';
import type { DownloadEvent, UpdateOffer, Updater } from './updaterPlugin';
import { createPluginUpdater } from './updaterPlugin';
import { formatBinarySize, updatePercent, UpdateButton, UpdateDialog } from './UpdateDialog';
import { renderReleaseNotes } from './releaseNotes';

let fake = new FakeBridge();

const MiB = 1024 * 1024;

function offer(version: string, script: DownloadEvent[] = [], fail?: unknown): UpdateOffer & { closed: number } {
  const o = {
    rid: Math.floor(Math.random() * 1e6),
    currentVersion: '1.0.0',
    version,
    body: `## ${version}`,
    closed: 0,
    async download(onEvent: (e: DownloadEvent) => void) {
      for (const e of script) onEvent(e);
      if (fail !== undefined) throw fail;
    },
    install: vi.fn(async () => {}),
    async close() {
      o.closed++;
    },
  };
  return o;
}

function fakeUpdater(answers: Array<UpdateOffer | null | Error>): Updater & { calls: number } {
  const u = {
    calls: 0,
    async check() {
      const a = answers[Math.min(u.calls++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    },
  };
  return u;
}

const records = () => fake.callsOf('diag_ingest').flatMap((c) => c.args.records as WebRecord[]);

// Each record is handed over as it is made.
let wrapper: ReturnType<typeof pageWrapper>;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  wrapper = pageWrapper(testServices({ bridge: fake, logger: new WebLogger(fake, { flushAtCount: 1 }) }));
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
});

afterEach(() => {
  vi.useRealTimers();
});

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

describe('start-up check', () => {
  it('runs once when ready, retries once 30 s after an error, then stays silent', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const updater = fakeUpdater([new Error('feed down')]);
    const { result, rerender } = renderHook(({ ready }) => useUpdater(ready, updater), { initialProps: { ready: false }, wrapper });
    await settle();
    expect(updater.calls).toBe(0);
    rerender({ ready: true });
    await settle();
    expect(updater.calls).toBe(1);
    expect(result.current.state.phase).toBe('idle');
    expect(warn).toHaveBeenCalledWith('[velmo-updater] startup check failed:', expect.any(Error));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_999);
    });
    expect(updater.calls).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(updater.calls).toBe(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(120_000);
    });
    rerender({ ready: false });
    rerender({ ready: true });
    await settle();
    expect(updater.calls).toBe(2);
    expect(records().filter((r) => r.event === 'updater.error').map((r) => r.fields)).toEqual([
      expect.objectContaining({ phase: 'startup_check', error_class: 'Error', after_prepare: false }),
      expect.objectContaining({ phase: 'startup_check', error_class: 'Error', after_prepare: false }),
    ]);
  });

  it('keeps working when the plugin is not available in this build', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.handle('plugin:updater|check', () => {
      throw 'plugin:updater|check: not available in this build';
    });
    const { result } = renderHook(() => useUpdater(true, createPluginUpdater(fake)), { wrapper });
    await settle();
    expect(result.current.state.phase).toBe('idle');
    let answer: string | undefined;
    await act(async () => {
      answer = await result.current.checkNow();
    });
    expect(answer).toBe('error');
    // The dialog says it plainly; the command's own text goes to the record.
    expect(result.current.state).toMatchObject({ phase: 'error', error: "Velmo couldn't check for updates right now." });
    expect(records().filter((r) => r.event === 'updater.error').at(-1)?.fields).toMatchObject({
      phase: 'check',
      detail: 'plugin:updater|check: not available in this build',
    });
    expect(fake.callsOf('plugin:updater|check')[0].args).toEqual({ timeout: 10000 });
  });

  it('releases a replaced offer and answers an empty feed with up to date', async () => {
    const first = offer('2.0.0');
    const second = offer('2.0.1');
    const updater = fakeUpdater([first, second, null]);
    const { result } = renderHook(() => useUpdater(false, updater), { wrapper });
    await act(async () => void (await result.current.checkNow()));
    expect(result.current.state).toMatchObject({ phase: 'available', version: '2.0.0', notes: '## 2.0.0' });
    await act(async () => void (await result.current.checkNow()));
    expect(first.closed).toBe(1);
    await act(async () => void (await result.current.checkNow()));
    expect(result.current.state.phase).toBe('upToDate');
    act(() => result.current.dismiss());
    expect(result.current.state.phase).toBe('idle');
  });
});

describe('download', () => {
  it('reports progress in 8 MiB steps and once more at the end', () => {
    const reports: Array<Record<string, unknown>> = [];
    const tracker = createProgressTracker(8 * MiB, (p) => reports.push(p));
    tracker.onEvent({ event: 'Started', data: { contentLength: 150e6 } });
    for (let i = 0; i < 150; i++) tracker.onEvent({ event: 'Progress', data: { chunkLength: 1e6 } });
    tracker.onEvent({ event: 'Finished' });
    expect(reports[0]).toEqual({ totalBytes: 150e6 });
    const counts = reports.slice(1).map((r) => r.downloadedBytes as number);
    // 1 MB chunks pass 8 MiB every ninth chunk: 16 reports on the way and one at the end
    expect(counts).toHaveLength(17);
    expect(counts[0]).toBe(9e6);
    expect(counts.slice(0, -1).every((c, i) => i === 0 || c - counts[i - 1] >= 8 * MiB)).toBe(true);
    expect(counts.at(-1)).toBe(150e6);
  });

  it('ends the download in the ready state with the total count', async () => {
    const o = offer('2.0.0', [
      { event: 'Started', data: { contentLength: 3 } },
      { event: 'Progress', data: { chunkLength: 3 } },
      { event: 'Finished' },
    ]);
    const { result } = renderHook(() => useUpdater(false, fakeUpdater([o])), { wrapper });
    await act(async () => void (await result.current.checkNow()));
    await act(async () => void (await result.current.download()));
    expect(result.current.state).toMatchObject({ phase: 'ready', downloadedBytes: 3, totalBytes: 3 });
  });

  it('a failed download offers to try again from the start', async () => {
    const o = offer('2.0.0', [{ event: 'Started', data: {} }], new Error('connection reset'));
    const { result } = renderHook(() => useUpdater(false, fakeUpdater([o])), { wrapper });
    await act(async () => void (await result.current.checkNow()));
    await act(async () => void (await result.current.download()));
    expect(result.current.state).toMatchObject({
      phase: 'error',
      error: "The update couldn't be downloaded.",
      errorAfterPrepare: false,
      totalBytes: null,
    });
    expect(records().filter((r) => r.event === 'updater.error').at(-1)?.fields).toMatchObject({ detail: 'connection reset' });
    o.download = async () => {};
    await act(async () => void (await result.current.retry()));
    expect(result.current.state.phase).toBe('ready');
  });
});

describe('install', () => {
  it('prepares, installs, then relaunches', async () => {
    const order: string[] = [];
    fake.handle('prepare_for_update', () => void order.push('prepare'));
    fake.handle('relaunch_app', () => void order.push('relaunch'));
    const o = offer('2.0.0');
    o.install = vi.fn(async () => void order.push('install'));
    const { result } = renderHook(() => useUpdater(false, fakeUpdater([o])), { wrapper });
    await act(async () => void (await result.current.checkNow()));
    await act(async () => void (await result.current.download()));
    await act(async () => void (await result.current.installAndRestart()));
    expect(order).toEqual(['prepare', 'install', 'relaunch']);
  });

  // A relaunch that worked ends the back end: in the browser host its request is dropped, which is
  // no failure; a refusal the back end sends still is one.
  it.each([
    ['dropped by the ending back end', 'relaunch_app: the desktop host did not answer: TypeError: Failed to fetch', 'installing'],
    ['refused', 'could not spawn the relaunched app: No such file or directory', 'error'],
  ])('a relaunch whose request is %s', async (_l, rejection, phase) => {
    fake.handle('prepare_for_update', () => null);
    fake.handle('relaunch_app', () => {
      throw rejection;
    });
    const o = offer('1.1.0');
    const { result } = renderHook(() => useUpdater(false, fakeUpdater([o])), { wrapper });
    await act(async () => void (await result.current.checkNow()));
    await act(async () => void (await result.current.download()));
    await act(async () => {
      void result.current.installAndRestart();
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(result.current.state.phase).toBe(phase);
    expect(o.install).toHaveBeenCalled();
    const errors = records().filter((r) => r.event === 'updater.error');
    expect(errors.length).toBe(phase === 'error' ? 1 : 0);
    await act(async () => {
      void result.current.relaunchApp();
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(records().filter((r) => r.event === 'updater.error').length).toBe(phase === 'error' ? 2 : 0);
  });

  it.each([
    ['the prepare step', true, false],
    ['the install step', false, true],
  ])('a failure at %s records whether the sidecar was already stopped', async (_l, prepareFails, after) => {
    fake.handle('prepare_for_update', () => {
      if (prepareFails) throw 'could not stop the sidecar';
    });
    fake.handle('relaunch_app', () => null);
    const o = offer('2.0.0');
    o.install = vi.fn(async () => {
      throw new Error('signature mismatch');
    });
    const { result } = renderHook(() => useUpdater(false, fakeUpdater([o])), { wrapper });
    await act(async () => void (await result.current.checkNow()));
    await act(async () => void (await result.current.installAndRestart()));
    expect(result.current.state).toMatchObject({ phase: 'error', errorAfterPrepare: after });
    expect(records().filter((r) => r.event === 'updater.error').at(-1)?.fields).toMatchObject({ phase: 'install', after_prepare: after });
    // after the prepare step only a relaunch helps; dismissing keeps the error
    act(() => result.current.dismiss());
    expect(result.current.state.phase).toBe(after ? 'error' : 'available');
  });
});

describe('texts', () => {
  it.each([
    [0, 100, 0],
    [99.9, 100, 99],
    [100, 100, 99],
    [5, null, null],
  ])('percentage of %s / %s is %s', (d, t, p) => expect(updatePercent(d, t)).toBe(p));

  it.each([
    [2 ** 30, '1.00 GB'],
    [1.5 * 2 ** 30, '1.50 GB'],
    [150 * 1e6, '143 MB'],
    [0, '0 MB'],
  ])('binary size of %d is %s', (b, text) => expect(formatBinarySize(b)).toBe(text));

  it('release notes keep outside text as text', () => {
    const notes = '## What changed\n- a **bold** fix\n* `code` span\n<img src=x onerror=alert(1)>\n\n# Big';
    const { container } = render(<div>{renderReleaseNotes(notes)}</div>);
    const box = container.querySelector('.velmo-release-notes')!;
    const [heading, , img, big] = [...box.children];
    expect(heading.tagName).toBe('P');
    expect(heading).toHaveClass('font-bold');
    const items = box.querySelectorAll('li');
    expect(items).toHaveLength(2);
    expect(items[0].querySelector('strong')?.textContent).toBe('bold');
    expect(items[1].querySelector('code')?.textContent).toBe('code');
    expect(img.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(box.querySelector('img')).toBeNull();
    expect(big).toHaveClass('text-base');
    expect(renderReleaseNotes('   \n ')).toBeNull();
  });
});

describe('dialog and button', () => {
  const api = (patch: Partial<UpdaterApi['state']>): UpdaterApi => ({
    state: {
      phase: 'idle',
      version: null,
      notes: '',
      downloadedBytes: 0,
      totalBytes: null,
      error: null,
      errorAfterPrepare: false,
      ...patch,
    },
    checkNow: vi.fn(async () => 'upToDate' as const),
    download: vi.fn(async () => {}),
    installAndRestart: vi.fn(async () => {}),
    retry: vi.fn(async () => {}),
    relaunchApp: vi.fn(async () => {}),
    dismiss: vi.fn(),
  });

  it('cannot be closed while installing', () => {
    const onClose = vi.fn();
    render(<UpdateDialog updater={api({ phase: 'installing', version: '2.0.0' })} isIngesting={false} onClose={onClose} />);
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByText('Installing — Velmo Search will restart itself in a moment…')).toBeInTheDocument();
  });

  it('after the prepare step offers only a relaunch', () => {
    const u = api({ phase: 'error', error: 'boom', errorAfterPrepare: true });
    render(<UpdateDialog updater={u} isIngesting={false} onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Restart Velmo' }));
    expect(u.relaunchApp).toHaveBeenCalled();
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
    expect(screen.getByText('boom')).toBeInTheDocument();
  });

  it('shows the offer with the indexing note while indexing', () => {
    render(<UpdateDialog updater={api({ phase: 'available', version: '2.1.0' })} isIngesting onClose={() => {}} />);
    expect(screen.getByRole('dialog', { name: 'Software update' })).toHaveTextContent(
      'Velmo Search v2.1.0 is available — you have v1.0.0.',
    );
    expect(screen.getByText(/Library indexing is running/)).toBeInTheDocument();
  });

  it('a download without a length pulses and shows … in the header', () => {
    render(<UpdateButton state={api({ phase: 'downloading', downloadedBytes: 5 * MiB }).state} onClick={() => {}} />);
    expect(screen.getByRole('button', { name: 'Downloading update…' })).toHaveTextContent('…');
    render(<UpdateDialog updater={api({ phase: 'downloading', version: '2', downloadedBytes: 5 * MiB })} isIngesting={false} onClose={() => {}} />);
    expect(screen.getByTestId('update-progress-fill')).toHaveClass('animate-pulse');
  });
});
