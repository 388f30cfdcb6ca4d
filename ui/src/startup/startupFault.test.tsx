import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { WebLogger, type WebRecord } from '../diagnostics/webLogger';
import { pageWrapper, testServices } from '../test/pageServices';
import { parseStartupFault, StartupFaultScreen, useStartupFault } from './startupFault';

let fake = new FakeBridge();

// Each record is handed over as it is made.
let wrapper: ReturnType<typeof pageWrapper>;

beforeEach(() => {
  fake = new FakeBridge();
  wrapper = pageWrapper(testServices({ bridge: fake, logger: new WebLogger(fake, { flushAtCount: 1 }) }));
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
});

describe('parsing', () => {
  it.each([
    [{ kind: 'resources_missing', detail: 'x' }, { kind: 'resources_missing', detail: 'x' }],
    [{ kind: 'sidecar_start_failed', detail: 5 }, { kind: 'sidecar_start_failed', detail: '' }],
    [{ kind: '' }, null],
    [{ detail: 'x' }, null],
    ['resources_missing', null],
    [null, null],
  ])('%j -> %j', (payload, expected) => expect(parseStartupFault(payload)).toEqual(expected));
});

describe('useStartupFault', () => {
  it('an event after the answer replaces it; invalid events are ignored', async () => {
    fake.handle('get_startup_fault', () => ({ kind: 'resources_missing', detail: '' }));
    const { result } = renderHook(() => useStartupFault(), { wrapper });
    await act(async () => {});
    expect(result.current?.kind).toBe('resources_missing');
    act(() => fake.emit('startup:fault', { kind: '' }));
    expect(result.current?.kind).toBe('resources_missing');
    act(() => fake.emit('startup:fault', { kind: 'sidecar_start_failed', detail: 'exit 1' }));
    expect(result.current).toEqual({ kind: 'sidecar_start_failed', detail: 'exit 1' });
  });

  it('an answer that comes after an event is not taken', async () => {
    let answer!: (v: unknown) => void;
    fake.handle('get_startup_fault', () => new Promise((r) => (answer = r)));
    const { result } = renderHook(() => useStartupFault(), { wrapper });
    await act(async () => {});
    act(() => fake.emit('startup:fault', { kind: 'sidecar_start_failed', detail: '' }));
    await act(async () => answer({ kind: 'resources_missing', detail: '' }));
    expect(result.current?.kind).toBe('sidecar_start_failed');
  });
});

describe('the screen', () => {
  it('an unknown kind shows the generic copy, records "unknown" and restarts once for a double click', async () => {
    fake.handle('relaunch_app', () => new Promise(() => {}));
    render(<StartupFaultScreen fault={{ kind: 'disk_full', detail: '<b>not bold</b>' }} appName="Velmo Search" />, { wrapper });
    expect(screen.getByRole('heading')).toHaveTextContent('Velmo could not finish starting');
    expect(screen.getByText('Restart Velmo. If it still will not start, reinstall Velmo Search.')).toBeInTheDocument();
    expect(screen.getByText('<b>not bold</b>')).toHaveAttribute('title', '<b>not bold</b>');
    const button = screen.getByRole('button', { name: 'Restart Velmo' });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(screen.getByRole('button', { name: 'Restarting…' })).toBeDisabled();
    expect(fake.callsOf('relaunch_app')).toHaveLength(1);
    const rendered = fake
      .callsOf('diag_ingest')
      .flatMap((c) => c.args.records as WebRecord[])
      .filter((r) => r.event === 'startup_fault.rendered');
    expect(rendered[0].fields).toEqual({ kind: 'unknown', action: 'restart_velmo' });
  });

  it('resources_missing tells the user the installed copy is damaged', () => {
    render(<StartupFaultScreen fault={{ kind: 'resources_missing', detail: '' }} appName="Velmo Search" />, { wrapper });
    expect(screen.getByText('Restart Velmo. If this keeps happening, reinstall Velmo Search - the installed copy is damaged.')).toBeInTheDocument();
    expect(screen.queryByTestId('startup-fault-detail')).toBeNull();
  });
});
