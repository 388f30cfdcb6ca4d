// The page's one door to the back end: named commands (`invoke`) and named events (`listen`).
//
// Two hosts carry them, and this module hides which one the page runs in:
//   gtk      the page is served on velmo://app/...; commands are POST /ipc/<name> on the same origin,
//            events arrive as calls of window.__velmoEvent(name, payload).
//   browser  the page is served on http://127.0.0.1:<port>/#token=<64 hex> (`velmo --serve`);
//            commands are POST /ipc/<name> and events come on one streamed channel (GET /events,
//            text/event-stream), both carrying "Authorization: Bearer <token>".
// Outside both (a plain file or a dev server without a token) there is no bridge: `present` is
// false, `invoke` rejects and `listen` subscribes to nothing that will ever fire.
//
// The page makes one `HostBridge` at start (bootstrap) and hands it down: the page services provide
// it (`useBridge`) and the services that call the back end take it when they are made.
//
// Answers: 200 application/json -> the parsed value; 200 application/octet-stream -> an ArrayBuffer;
// 422 -> rejection with the body's `error` (a text or an object, as the command gave it);
// 404 -> rejection "command <name> not found". Callback channels travel as {"__channel": id}
// argument values; their messages arrive as the event "__channel:<id>".

import { serviceContext } from '../util/serviceContext';

export type HostKind = 'gtk' | 'browser' | 'none';
export type EventHandler<T = unknown> = (payload: T, event: string) => void;
export type Unlisten = () => void;

export interface BridgeTimings {
  /** First pause before the event stream is reopened after it dropped. */
  reconnectMinMs: number;
  /** Longest pause between reconnection attempts. */
  reconnectMaxMs: number;
}

export const defaultBridgeTimings: BridgeTimings = { reconnectMinMs: 250, reconnectMaxMs: 4000 };

const TOKEN_STORAGE_KEY = 'velmo-bridge-token';
const TOKEN_PATTERN = /^[0-9a-f]{64}$/i;

interface LocationLike {
  protocol: string;
  hash: string;
  pathname: string;
  search: string;
}

function readTokenFromLocation(loc: LocationLike): string | null {
  try {
    const hash = loc.hash.replace(/^#/, '');
    const params = new URLSearchParams(hash);
    const token = params.get('token');
    if (token && TOKEN_PATTERN.test(token)) {
      params.delete('token');
      const rest = params.toString();
      // Keep the token out of the visible address (and out of anything that copies it).
      const url = loc.pathname + loc.search + (rest ? `#${rest}` : '');
      try {
        window.history.replaceState(window.history.state, '', url);
      } catch {
        /* an address that cannot be rewritten keeps its fragment */
      }
      return token;
    }
  } catch {
    /* no usable location */
  }
  return null;
}

function detect(loc: LocationLike | undefined): { kind: HostKind; token: string | null } {
  let kind: HostKind = 'none';
  let token: string | null = null;
  if (typeof window !== 'undefined' && loc) {
    const protocol = loc.protocol;
    if (protocol === 'velmo:') {
      kind = 'gtk';
    } else if (protocol === 'http:' || protocol === 'https:') {
      token = readTokenFromLocation(loc);
      if (token) {
        try {
          window.sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
        } catch {
          /* the token stays in memory only */
        }
      } else {
        try {
          const stored = window.sessionStorage.getItem(TOKEN_STORAGE_KEY);
          if (stored && TOKEN_PATTERN.test(stored)) token = stored;
        } catch {
          /* no session storage */
        }
      }
      if (token) kind = 'browser';
    }
  }
  return { kind, token };
}

function pageLocation(override: Partial<LocationLike> | undefined): LocationLike | undefined {
  const loc = typeof window !== 'undefined' ? window.location : undefined;
  if (!override) return loc;
  return {
    protocol: override.protocol ?? loc?.protocol ?? '',
    hash: override.hash ?? loc?.hash ?? '',
    pathname: override.pathname ?? loc?.pathname ?? '/',
    search: override.search ?? loc?.search ?? '',
  };
}

function reportUncaught(err: unknown): void {
  if (typeof window === 'undefined') return;
  if (typeof window.reportError === 'function') {
    window.reportError(err);
    return;
  }
  try {
    window.dispatchEvent(new ErrorEvent('error', { error: err, message: errorText(err) }));
  } catch {
    console.error(err);
  }
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message || err.name;
  return String(err);
}

const NO_ANSWER = ': the desktop host did not answer: ';

/**
 * True for the rejection of a call whose request went unanswered because the connection to the
 * host broke (the back end ended while the call ran), as opposed to a failure the command sent.
 */
export function hostDidNotAnswer(err: unknown): boolean {
  return typeof err === 'string' && err.includes(NO_ANSWER);
}

/**
 * What `listen` returns: call it to unsubscribe, or await it for the unsubscribe function once the
 * subscription stands (in the browser host: once the event stream is open, or its first attempt
 * failed). Both forms release the same subscription.
 */
export type ListenHandle = Unlisten & PromiseLike<Unlisten>;

/** A callback channel: pass it as an argument value; the back end's messages reach `onmessage`. */
export interface BridgeChannel<T = unknown> {
  readonly id: number;
  onmessage: ((message: T) => void) | null;
  /** Stops delivering messages. */
  close(): void;
  toJSON(): { __channel: number };
}

/** The page's connection to the back end. The page makes one at start; tests hand in their own. */
export interface Bridge {
  /** Which host the page runs in. */
  readonly kind: HostKind;
  /** True inside the desktop host (either transport). */
  readonly present: boolean;
  /**
   * Calls the back-end command `name` with `args` (one JSON object). Resolves to the command's JSON
   * answer or raw bytes (ArrayBuffer); rejects with the command's error value (a text or an object).
   */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes `handler` to the back-end event `event`. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): ListenHandle;
  /**
   * GET `path` of the browser host with the session's token (its /download route); the response of
   * any status. Only the browser host serves files this way.
   */
  hostGet(path: string): Promise<Response>;
  /** A new callback channel whose messages reach `onmessage`. */
  channel<T = unknown>(onmessage?: (message: T) => void): BridgeChannel<T>;
}

export interface HostBridgeOptions {
  /** Parts of the page's address to read instead of `window.location`'s. */
  location?: Partial<LocationLike>;
  timings?: Partial<BridgeTimings>;
}

class HostChannel<T> implements BridgeChannel<T> {
  onmessage: ((message: T) => void) | null;

  constructor(
    readonly id: number,
    onmessage: ((message: T) => void) | undefined,
    private readonly unlisten: Unlisten,
  ) {
    this.onmessage = onmessage ?? null;
  }

  close(): void {
    this.unlisten();
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

function containsChannel(value: unknown, depth = 0): boolean {
  if (value instanceof HostChannel) return true;
  if (depth > 8 || value === null || typeof value !== 'object') return false;
  if (Array.isArray(value)) return value.some((v) => containsChannel(v, depth + 1));
  return Object.values(value as Record<string, unknown>).some((v) => containsChannel(v, depth + 1));
}

/** The bridge to the host the page's address names (detected once, when it is made). */
export class HostBridge implements Bridge {
  readonly kind: HostKind;
  private readonly token: string | null;
  private readonly timings: BridgeTimings;
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private stream: EventStream | null = null;
  private nextChannelId = 1;

  constructor(options: HostBridgeOptions = {}) {
    const detected = detect(pageLocation(options.location));
    this.kind = detected.kind;
    this.token = detected.token;
    this.timings = { ...defaultBridgeTimings, ...options.timings };
    if (this.kind === 'gtk') {
      (window as unknown as { __velmoEvent?: (name: string, payload: unknown) => void }).__velmoEvent = (
        name: string,
        payload: unknown,
      ) => this.dispatch(name, payload);
    }
  }

  get present(): boolean {
    return this.kind !== 'none';
  }

  // The calls are arrow functions so that a caller may pass them on unbound.
  readonly hostGet = async (path: string): Promise<Response> => {
    if (this.kind !== 'browser') throw `${path}: only the browser host serves files`;
    return fetch(path, { headers: this.authHeaders() });
  };

  readonly invoke = async <T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (this.kind === 'none') throw `${name}: no desktop host`;
    // Messages of a channel passed here must not be sent before the page can receive them.
    if (this.kind === 'browser' && containsChannel(args)) await this.ensureStream().ready;
    let body: string;
    try {
      body = JSON.stringify(args ?? {});
    } catch (err) {
      throw `${name}: arguments cannot be sent: ${errorText(err)}`;
    }
    let response: Response;
    try {
      response = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...this.authHeaders() },
        body,
      });
    } catch (err) {
      throw `${name}${NO_ANSWER}${errorText(err)}`;
    }
    if (response.status === 200) {
      const type = (response.headers.get('Content-Type') ?? '').toLowerCase();
      if (type.startsWith('application/octet-stream')) return (await response.arrayBuffer()) as T;
      const text = await response.text();
      if (text === '') return null as T;
      try {
        return JSON.parse(text) as T;
      } catch (err) {
        throw `${name}: the answer is not JSON: ${errorText(err)}`;
      }
    }
    if (response.status === 404) throw `command ${name} not found`;
    if (response.status === 422) {
      let parsed: unknown;
      try {
        parsed = await response.json();
      } catch {
        throw `${name}: the command failed`;
      }
      if (parsed && typeof parsed === 'object' && 'error' in parsed) throw (parsed as { error: unknown }).error;
      throw `${name}: the command failed`;
    }
    throw `${name}: the desktop host refused the call (HTTP ${response.status})`;
  };

  readonly listen = <T = unknown>(event: string, handler: EventHandler<T>): ListenHandle => {
    const unlisten = this.addHandler(event, handler as EventHandler);
    const ready = this.kind === 'browser' ? this.ensureStream().ready : Promise.resolve();
    // The awaited value is a plain function (no `then`), so awaiting never loops.
    const plain: Unlisten = () => unlisten();
    const handle = (() => unlisten()) as ListenHandle;
    handle.then = (onFulfilled, onRejected) => ready.then(() => plain).then(onFulfilled, onRejected);
    return handle;
  };

  readonly channel = <T = unknown>(onmessage?: (message: T) => void): BridgeChannel<T> => {
    const id = this.nextChannelId++;
    let channel: HostChannel<T> | null = null;
    const unlisten = this.addHandler(`__channel:${id}`, (payload) => channel?.onmessage?.(payload as T));
    channel = new HostChannel<T>(id, onmessage, unlisten);
    if (this.kind === 'browser') this.ensureStream();
    return channel;
  };

  /** Stops the browser host's event stream (a page that goes away; tests). */
  close(): void {
    this.stream?.close();
  }

  private authHeaders(): Record<string, string> {
    return this.kind === 'browser' && this.token ? { Authorization: `Bearer ${this.token}` } : {};
  }

  private dispatch(name: string, payload: unknown): void {
    const set = this.handlers.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload, name);
      } catch (err) {
        // A failing subscriber must not stop the others; the error still reaches the page's
        // uncaught-error reporting.
        reportUncaught(err);
      }
    }
  }

  private addHandler(event: string, handler: EventHandler): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // Wrap so that one function subscribed twice is two subscriptions, each released on its own.
    const entry: EventHandler = (payload, name) => handler(payload, name);
    set.add(entry);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      const current = this.handlers.get(event);
      current?.delete(entry);
      if (current && current.size === 0) this.handlers.delete(event);
    };
  }

  private ensureStream(): EventStream {
    if (!this.stream) this.stream = this.openEventStream();
    return this.stream;
  }

  private openEventStream(): EventStream {
    let closed = false;
    let controller: AbortController | null = null;
    let settleReady: () => void = () => {};
    const ready = new Promise<void>((resolve) => {
      settleReady = resolve;
    });
    const timings = this.timings;
    let delay = timings.reconnectMinMs;

    const deliver = (data: string) => {
      let message: unknown;
      try {
        message = JSON.parse(data);
      } catch {
        return;
      }
      if (message && typeof message === 'object' && typeof (message as { event?: unknown }).event === 'string') {
        const m = message as { event: string; payload?: unknown };
        this.dispatch(m.event, m.payload ?? null);
      }
    };

    const connect = async () => {
      while (!closed) {
        controller = new AbortController();
        try {
          const response = await fetch('/events', {
            headers: { Accept: 'text/event-stream', ...this.authHeaders() },
            cache: 'no-store',
            signal: controller.signal,
          });
          if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
          settleReady();
          delay = timings.reconnectMinMs;
          const reader = response.body.getReader();
          const decoder = new TextDecoder();
          let buffer = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffer = parseEventBlocks(buffer + decoder.decode(value, { stream: true }), deliver);
          }
        } catch {
          /* dropped or refused: try again below */
        }
        settleReady();
        if (closed) break;
        await new Promise((r) => setTimeout(r, delay));
        delay = Math.min(delay * 2, timings.reconnectMaxMs);
      }
    };
    void connect();
    return {
      ready,
      close() {
        closed = true;
        controller?.abort();
      },
    };
  }
}

// --- the browser host's event stream ------------------------------------------------------------

interface EventStream {
  ready: Promise<void>;
  close(): void;
}

/** Parses text/event-stream blocks; returns the unparsed remainder. */
export function parseEventBlocks(buffer: string, onData: (data: string) => void): string {
  const normalised = buffer.replace(/\r\n?/g, '\n');
  let rest = normalised;
  for (;;) {
    const end = rest.indexOf('\n\n');
    if (end < 0) break;
    const block = rest.slice(0, end);
    rest = rest.slice(end + 2);
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
    }
    if (data.length) onData(data.join('\n'));
  }
  return rest;
}

export const [BridgeContext, useBridge] = serviceContext<Bridge>('the bridge');
