import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../test/fakeBridge';
import { WebLogger, type WebRecord } from '../diagnostics/webLogger';
import { createElement, type ReactNode } from 'react';
import { FileUnavailableError, SidecarClient, SidecarContext, endpointLabel } from './client';

let fake = new FakeBridge();

type Seen = { url: string; headers: Headers; init: RequestInit };
let seen: Seen[];
let respond: (url: string, init: RequestInit) => Promise<Response> | Response;

const TOKEN = 'cd'.repeat(32);
const records = (event: string) =>
  [...fake.callsOf('diag_ingest').flatMap((c) => c.args.records as WebRecord[]), ...logger.queued()].filter(
    (r) => r.event === event,
  );

let logger: WebLogger;
let client: SidecarClient;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge();
  logger = new WebLogger(fake, { flushAtCount: 10_000 });
  client = new SidecarClient(fake, logger);
  fake.handle('diag_ingest', () => null);
  fake.handle('diag_launch_context', () => new Promise(() => {}));
  let port = 4000;
  fake.handle('get_sidecar_endpoint', () => ({ port: port++, token: TOKEN }));
  seen = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      seen.push({ url, headers: new Headers(init.headers), init });
      return respond(url, init);
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const ok = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

describe('endpoint label', () => {
  it.each([
    ['/library/browse?limit=100&offset=0', '/library/browse'],
    ['/file/12345/stream', '/file/{id}/stream'],
    ['/file/-7/waveform', '/file/-7/waveform'],
    ['/a/1/b/22', '/a/{id}/b/{id}'],
  ])('%s -> %s', (path, label) => expect(endpointLabel(path)).toBe(label));
});

describe('retrying requests', () => {
  it('retries a refused connection three times, asking for the endpoint before each retry', async () => {
    let n = 0;
    respond = () => {
      if (n++ < 3) throw new TypeError('Failed to fetch');
      return ok({ success: true, data: 1 });
    };
    const pending = client.json('/library/browse?limit=1');
    await vi.advanceTimersByTimeAsync(249);
    expect(seen).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(500 + 1000);
    await expect(pending).resolves.toEqual({ success: true, data: 1 });
    expect(seen.map((s) => s.url)).toEqual([
      'http://127.0.0.1:4000/library/browse?limit=1',
      'http://127.0.0.1:4001/library/browse?limit=1',
      'http://127.0.0.1:4002/library/browse?limit=1',
      'http://127.0.0.1:4003/library/browse?limit=1',
    ]);
    expect(fake.callsOf('get_sidecar_endpoint')).toHaveLength(4);
    expect(records('sidecar.retry').map((r) => r.fields)).toEqual([
      { endpoint: '/library/browse', attempt: 1 },
      { endpoint: '/library/browse', attempt: 2 },
      { endpoint: '/library/browse', attempt: 3 },
    ]);
    expect(records('sidecar.port_resolved')[0]).toMatchObject({ level: 'DEBUG', fields: { port: 4000 } });
  });

  it('gives up after four attempts with the last error', async () => {
    respond = () => {
      throw new TypeError(`refused ${seen.length}`);
    };
    const pending = client.fetch('/health');
    const assertion = expect(pending).rejects.toThrow('refused 4');
    await vi.advanceTimersByTimeAsync(1750);
    await assertion;
    expect(seen).toHaveLength(4);
  });

  it.each([
    ['an error that is not a connection failure', () => new SyntaxError('bad')],
    ['an abort', () => new DOMException('Aborted', 'AbortError')],
  ])('does not retry %s', async (_l, make) => {
    respond = () => {
      throw make();
    };
    await expect(client.fetch('/x')).rejects.toBeTruthy();
    expect(seen).toHaveLength(1);
  });

  it('does not retry once the caller aborted during the pause', async () => {
    respond = () => {
      throw new TypeError('refused');
    };
    const controller = new AbortController();
    const pending = client.fetch('/x', { signal: controller.signal });
    const assertion = expect(pending).rejects.toBeTruthy();
    await vi.advanceTimersByTimeAsync(100);
    controller.abort();
    await vi.advanceTimersByTimeAsync(5000);
    await assertion;
    expect(seen).toHaveLength(1);
  });

  it('passes on the back end\'s text when there is no endpoint, and asks again next time', async () => {
    fake.handle('get_sidecar_endpoint', () => {
      throw 'sidecar is not coming: launch failed (resources_missing)';
    });
    respond = () => ok({});
    await expect(client.fetch('/health')).rejects.toThrow('sidecar is not coming: launch failed (resources_missing)');
    await expect(client.fetch('/health')).rejects.toThrow();
    expect(fake.callsOf('get_sidecar_endpoint')).toHaveLength(2);
    expect(seen).toHaveLength(0);
  });

  it('sends the bearer token, and no Authorization header when the token is empty', async () => {
    respond = () => ok({ success: true });
    await client.json('/favorites');
    expect(seen[0].headers.get('Authorization')).toBe(`Bearer ${TOKEN}`);
    // Another page's client asks for its own endpoint.
    client = new SidecarClient(fake, logger);
    fake.handle('get_sidecar_endpoint', () => ({ port: 5000, token: '' }));
    await client.json('/favorites');
    expect(seen[1].headers.has('Authorization')).toBe(false);
  });
});

describe('JSON routes', () => {
  it('hands back an error envelope and records the status', async () => {
    respond = () => ok({ success: false, error: 'index busy' }, 500);
    await expect(client.json('/library/status')).resolves.toEqual({ success: false, error: 'index busy' });
    expect(records('request.failed')[0]).toMatchObject({ level: 'ERROR', fields: { endpoint: '/library/status', status: 500 } });
  });

  it('rejects a body that is not JSON', async () => {
    respond = () => new Response('<html>oops</html>', { status: 500 });
    await expect(client.json('/library/status')).rejects.toBeInstanceOf(SyntaxError);
  });

  it('writes the route fields and nothing else when there is no scope or option', async () => {
    respond = () => ok({ success: true });
    await client.searchText('rain');
    expect(JSON.parse(seen[0].init.body as string)).toEqual({ query: 'rain', top_k: 50, mode: 'hybrid', alpha: 0.6 });
    expect(seen[0].headers.get('Content-Type')).toBe('application/json');
    await client.browse();
    expect(seen[1].url).toBe('http://127.0.0.1:4000/library/browse?limit=100&offset=0');
  });
});

describe('request fields', () => {
  it('write scope and options after the route fields, ids_only right after them', async () => {
    respond = () => ok({ success: true });
    const scope = { library_root: '/lib' };
    await client.searchTextIds('rain', 10, 'metadata', 0, scope, { withinFileIds: [1, 2] });
    expect(Object.keys(JSON.parse(seen[0].init.body as string))).toEqual([
      'query', 'top_k', 'mode', 'alpha', 'ids_only', 'library_root', 'within_file_ids',
    ]);
    await client.searchAudioIds(new File([new Uint8Array([1])], 'hit.wav'), 20, scope, { withinFileIds: [3] });
    const url = new URL(seen[1].url);
    expect(url.pathname).toBe('/search/audio');
    expect([...url.searchParams.keys()]).toEqual(['top_k', 'ids_only', 'library_root']);
    const form = seen[1].init.body as FormData;
    expect((form.get('file') as File).name).toBe('hit.wav');
    expect(form.get('within_ids')).toBe('[3]');
    await client.browse(100, 200, scope, undefined, true, 7);
    expect(seen[2].url).toBe(
      'http://127.0.0.1:4000/library/browse?limit=100&offset=200&library_root=%2Flib&shuffle=true&seed=7',
    );
  });
});

describe('raw requests', () => {
  function peaksBody(channels: number[][]): ArrayBuffer {
    const n = channels[0]?.length ?? 0;
    const buf = new ArrayBuffer(4 + channels.length * n * 4);
    const v = new DataView(buf);
    v.setUint16(0, channels.length, true);
    v.setUint16(2, n, true);
    channels.forEach((ch, c) => ch.forEach((x, i) => v.setFloat32(4 + c * 4 * n + i * 4, x, true)));
    return buf;
  }

  it('parses peaks and shares one request among concurrent callers', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    respond = async () => {
      await gate;
      return new Response(peaksBody([[0.5, 1], [0.25, -1]]), { status: 200 });
    };
    const a = client.peaks(7);
    const b = client.peaks(7);
    expect(a).toBe(b);
    await vi.advanceTimersByTimeAsync(0);
    release();
    const peaks = await a;
    expect(peaks.channels).toBe(2);
    expect([...peaks.peaks[0]]).toEqual([0.5, 1]);
    expect([...peaks.peaks[1]]).toEqual([0.25, -1]);
    await client.peaks(7);
    expect(seen.filter((s) => s.url.endsWith('/file/7/waveform'))).toHaveLength(2);
  });

  it.each([
    ['missing', 'missing'],
    ['gone-offline', 'unreachable'],
  ])('turns the file-error header (reason %s) into a typed error', async (header, reason) => {
    respond = () =>
      new Response('', { status: 404, headers: { 'X-Velmo-Error': 'file_unavailable', 'X-Velmo-Error-Reason': header } });
    const err = await client.peaks(9).catch((e) => e);
    expect(err).toBeInstanceOf(FileUnavailableError);
    expect(err).toMatchObject({ name: 'FileUnavailableError', fileId: 9, reason });
    expect(records('file_unavailable')[0].fields).toEqual({ file_id: 9, reason });
  });

  it('reports other waveform failures with the status, without retrying', async () => {
    respond = () => {
      if (seen.length === 1) return new Response('', { status: 500 });
      throw new TypeError('refused');
    };
    await expect(client.peaks(3)).rejects.toThrow('waveform fetch failed: 500');
    await expect(client.peaks(3)).rejects.toBeInstanceOf(TypeError);
    expect(seen).toHaveLength(2);
  });

  it.each([
    [() => new Response('x', { status: 206 }), 'readable'],
    [() => new Response('x', { status: 200 }), 'readable'],
    [() => new Response('', { status: 416 }), 'unknown'],
    [() => new Response('', { status: 404, headers: { 'X-Velmo-Error': 'file_unavailable', 'X-Velmo-Error-Reason': 'missing' } }), 'missing'],
    [() => new Response('', { status: 503, headers: { 'X-Velmo-Error': 'file_unavailable' } }), 'unavailable'],
    [() => { throw new TypeError('refused'); }, 'unknown'],
  ])('probe %# answers %s', async (make, expected) => {
    respond = make;
    await expect(client.probeFile(1)).resolves.toBe(expected);
    expect(seen[0].headers.get('Range')).toBe('bytes=0-0');
    expect(seen).toHaveLength(1);
  });

  it('health: model readiness only when exactly true, and an abort after 2000 ms', async () => {
    respond = () => ok({ success: true, data: { model_ready: true } });
    await expect(client.health()).resolves.toEqual({ reachable: true, modelReady: true });
    respond = () => ok({ success: true, data: { model_ready: 'yes' } });
    await expect(client.health()).resolves.toEqual({ reachable: true, modelReady: false });
    respond = () => ok({}, 503);
    await expect(client.health()).resolves.toEqual({ reachable: false, modelReady: false });
    await expect(client.healthOk()).resolves.toBe(false);

    respond = (_u, init) =>
      new Promise((_r, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('Aborted', 'AbortError'))));
    const hung = client.healthOk();
    await vi.advanceTimersByTimeAsync(1999);
    let settled = false;
    void hung.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(hung).resolves.toBe(false);
  });
});

describe('keep-alive', () => {
  it('probes at once and every 15 s while visible, stops while hidden, restarts when visible again', async () => {
    const { renderHook } = await import('@testing-library/react');
    const { useSidecarKeepAlive } = await import('./keepAlive');
    let visibility: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    respond = () => ok({ success: true });
    const healthCalls = () => seen.filter((s) => s.url.endsWith('/health')).length;
    const { unmount } = renderHook(() => useSidecarKeepAlive(), {
      wrapper: ({ children }: { children: ReactNode }) => createElement(SidecarContext.Provider, { value: client }, children),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(healthCalls()).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(healthCalls()).toBe(2);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(healthCalls()).toBe(2);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(healthCalls()).toBe(3);
    unmount();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(healthCalls()).toBe(3);
  });
});
