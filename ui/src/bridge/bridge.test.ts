import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HostBridge, parseEventBlocks, type HostBridgeOptions } from './index';

const TOKEN = 'ab'.repeat(32);

type Call = { url: string; init: RequestInit };

function jsonResponse(status: number, value: unknown): Response {
  return new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });
}

/** An event-stream response whose chunks the test pushes. */
function streamResponse() {
  let ctl!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      ctl = c;
    },
  });
  const enc = new TextEncoder();
  return {
    response: new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }),
    push: (text: string) => ctl.enqueue(enc.encode(text)),
    end: () => ctl.close(),
  };
}

let calls: Call[];

function stubFetch(handler: (url: string, init: RequestInit) => Promise<Response> | Response) {
  calls = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      calls.push({ url, init });
      return handler(url, init);
    }),
  );
}

const flush = () => new Promise((r) => setTimeout(r, 0));

let bridge: HostBridge | null = null;
let b: HostBridge;

/** A page's bridge, made as bootstrap makes it (the one before it stops its event stream). */
function open(options: HostBridgeOptions = {}): HostBridge {
  bridge?.close();
  bridge = new HostBridge(options);
  return bridge;
}

afterEach(() => {
  bridge?.close();
  bridge = null;
  vi.unstubAllGlobals();
  vi.useRealTimers();
  window.sessionStorage.clear();
});

describe('host detection and the token', () => {
  it('takes the token from the fragment, strips it from the address and keeps it for a reload', () => {
    window.history.replaceState(null, '', `/#token=${TOKEN}`);
    b = open();
    expect(b.kind).toBe('browser');
    expect(window.location.hash).toBe('');
    expect(window.sessionStorage.getItem('velmo-bridge-token')).toBe(TOKEN);

    // a reload: no fragment any more, the stored token still works
    b = open();
    expect(b.kind).toBe('browser');
  });

  it.each([
    ['a malformed token', '#token=xyz', 'none'],
    ['no token at all', '', 'none'],
  ])('%s gives no bridge', (_label, hash, kind) => {
    window.history.replaceState(null, '', `/${hash}`);
    b = open();
    expect(b.kind).toBe(kind);
    expect(b.present).toBe(false);
  });

  it('recognises the gtk host by its scheme and needs no token', () => {
    b = open({ location: { protocol: 'velmo:', hash: '' } });
    expect(b.kind).toBe('gtk');
  });

  it('rejects every command when there is no host', async () => {
    window.history.replaceState(null, '', '/');
    b = open();
    stubFetch(() => jsonResponse(200, 1));
    await expect(b.invoke('greet')).rejects.toMatch(/no desktop host/);
    expect(calls).toHaveLength(0);
  });
});

describe('invoke', () => {
  beforeEach(() => {
    window.history.replaceState(null, '', `/#token=${TOKEN}`);
    b = open();
  });

  it('posts the arguments with the bearer token to the encoded command path', async () => {
    stubFetch(() => jsonResponse(200, { port: 4100 }));
    await expect(b.invoke('plugin:updater|check', { timeout: 10000 })).resolves.toEqual({ port: 4100 });
    expect(calls[0].url).toBe('/ipc/plugin%3Aupdater%7Ccheck');
    expect(calls[0].init.method).toBe('POST');
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ timeout: 10000 });
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe(`Bearer ${TOKEN}`);
  });

  it('sends no Authorization header in the gtk host', async () => {
    b = open({ location: { protocol: 'velmo:', hash: '' } });
    stubFetch(() => jsonResponse(200, 'hi'));
    await b.invoke('greet', { name: 'x' });
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBeUndefined();
  });

  it.each([
    ['a JSON null', () => jsonResponse(200, null), null],
    ['a JSON text', () => jsonResponse(200, 'hello'), 'hello'],
  ])('resolves %s', async (_l, make, expected) => {
    stubFetch(make);
    await expect(b.invoke('greet')).resolves.toEqual(expected);
  });

  it('resolves raw bytes as an ArrayBuffer', async () => {
    stubFetch(
      () => new Response(new Uint8Array([1, 2, 3]), { status: 200, headers: { 'Content-Type': 'application/octet-stream' } }),
    );
    const answer = await b.invoke<ArrayBuffer>('native_audio_analysis', { fileId: 1 });
    expect(answer).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(answer)]).toEqual([1, 2, 3]);
  });

  it.each([
    ['a text rejection', jsonResponse(422, { error: 'sidecar is not coming' }), 'sidecar is not coming'],
    ['an object rejection', jsonResponse(422, { error: { code: 'busy', message: 'm' } }), { code: 'busy', message: 'm' }],
    ['an unknown command', new Response('', { status: 404 }), 'command nope not found'],
  ])('rejects with %s', async (_l, response, expected) => {
    stubFetch(() => response);
    await expect(b.invoke('nope')).rejects.toEqual(expected);
  });

  it('rejects with a text when the host refuses or cannot be reached', async () => {
    stubFetch(() => new Response('', { status: 401 }));
    await expect(b.invoke('greet')).rejects.toMatch(/HTTP 401/);
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(b.invoke('greet')).rejects.toMatch(/Failed to fetch/);
  });
});

describe('events in the browser host', () => {
  beforeEach(() => {
    window.history.replaceState(null, '', `/#token=${TOKEN}`);
    b = open({ timings: { reconnectMinMs: 5, reconnectMaxMs: 5 } });
  });

  it('opens one authorised stream and delivers messages split across chunks', async () => {
    const stream = streamResponse();
    stubFetch((url) => (url === '/events' ? stream.response : jsonResponse(200, null)));
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const unlisten = await b.listen('startup:fault', (p) => seen.push(p));
    await b.listen('models-heal:state', (p) => other.push(p));
    expect(calls.filter((c) => c.url === '/events')).toHaveLength(1);
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe(`Bearer ${TOKEN}`);

    stream.push('data: {"event":"startup:fault","pay');
    stream.push('load":{"kind":"resources_missing","detail":"x"}}\n\n');
    stream.push('data: {"event":"models-heal:state","payload":{"phase":"idle"}}\r\n\r\n');
    await flush();
    expect(seen).toEqual([{ kind: 'resources_missing', detail: 'x' }]);
    expect(other).toEqual([{ phase: 'idle' }]);

    unlisten();
    unlisten(); // twice is harmless
    stream.push('data: {"event":"startup:fault","payload":{"kind":"k"}}\n\n');
    await flush();
    expect(seen).toHaveLength(1);
  });

  it('reconnects after the stream drops', async () => {
    const first = streamResponse();
    const second = streamResponse();
    const queue = [first, second];
    stubFetch((url) => (url === '/events' ? queue.shift()!.response : jsonResponse(200, null)));
    const seen: unknown[] = [];
    await b.listen('e', (p) => seen.push(p));
    first.end();
    await new Promise((r) => setTimeout(r, 30));
    second.push('data: {"event":"e","payload":2}\n\n');
    await flush();
    expect(seen).toEqual([2]);
    expect(calls.filter((c) => c.url === '/events')).toHaveLength(2);
  });

  it('keeps delivering to other subscribers when one throws', async () => {
    const stream = streamResponse();
    stubFetch((url) => (url === '/events' ? stream.response : jsonResponse(200, null)));
    const seen: unknown[] = [];
    const errors: unknown[] = [];
    const onError = (e: ErrorEvent) => {
      errors.push(e.error);
      e.preventDefault();
    };
    window.addEventListener('error', onError);
    await b.listen('e', () => {
      throw new Error('boom');
    });
    await b.listen('e', (p) => seen.push(p));
    stream.push('data: {"event":"e","payload":1}\n\n');
    await flush();
    await flush();
    window.removeEventListener('error', onError);
    expect(seen).toEqual([1]);
    expect(errors).toEqual([new Error('boom')]);
  });

  it('waits for the stream before sending a command that carries a channel', async () => {
    const stream = streamResponse();
    let openStream!: () => void;
    const gate = new Promise<void>((r) => (openStream = r));
    stubFetch(async (url) => {
      if (url === '/events') {
        await gate;
        return stream.response;
      }
      return jsonResponse(200, null);
    });
    const got: unknown[] = [];
    const channel = b.channel<{ event: string }>((m) => got.push(m));
    const pending = b.invoke('plugin:updater|download', { onEvent: channel, rid: 3 });
    await flush();
    expect(calls.some((c) => c.url.startsWith('/ipc/'))).toBe(false);
    openStream();
    await pending;
    const sent = calls.find((c) => c.url.startsWith('/ipc/'))!;
    expect(JSON.parse(sent.init.body as string)).toEqual({ onEvent: { __channel: channel.id }, rid: 3 });
    stream.push(`data: {"event":"__channel:${channel.id}","payload":{"event":"Started"}}\n\n`);
    await flush();
    expect(got).toEqual([{ event: 'Started' }]);
    channel.close();
    stream.push(`data: {"event":"__channel:${channel.id}","payload":{"event":"Finished"}}\n\n`);
    await flush();
    expect(got).toHaveLength(1);
  });
});

describe('the listen handle', () => {
  it('can be called at once or awaited', async () => {
    b = open({ location: { protocol: 'velmo:', hash: '' } });
    const entry = (window as unknown as { __velmoEvent: (n: string, p: unknown) => void }).__velmoEvent;
    const seen: unknown[] = [];
    const handle = b.listen('e', (p) => seen.push(p));
    entry('e', 1);
    handle();
    entry('e', 2);
    const off = await b.listen('e', (p) => seen.push(p));
    expect(typeof off).toBe('function');
    expect((off as unknown as { then?: unknown }).then).toBeUndefined();
    entry('e', 3);
    off();
    entry('e', 4);
    expect(seen).toEqual([1, 3]);
  });
});

describe('events in the gtk host', () => {
  it('are delivered through window.__velmoEvent', async () => {
    b = open({ location: { protocol: 'velmo:', hash: '' } });
    const seen: unknown[] = [];
    const unlisten = await b.listen('window:file-drop', (p) => seen.push(p));
    const entry = (window as unknown as { __velmoEvent: (n: string, p: unknown) => void }).__velmoEvent;
    entry('window:file-drop', { paths: ['/a.wav'] });
    entry('other', 1);
    unlisten();
    entry('window:file-drop', { paths: ['/b.wav'] });
    expect(seen).toEqual([{ paths: ['/a.wav'] }]);
  });
});

describe('parseEventBlocks', () => {
  it('joins multi-line data, ignores comments and keeps an unfinished block', () => {
    const got: string[] = [];
    const rest = parseEventBlocks(': keep-alive\n\ndata: a\ndata: b\n\nid: 3\ndata: c\n\ndata: par', (d) => got.push(d));
    expect(got).toEqual(['a\nb', 'c']);
    expect(rest).toBe('data: par');
  });
});
