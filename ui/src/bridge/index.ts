// The page's one door to the back end: named commands (`invoke`) and named events (`listen`).
//
// Two hosts carry them, and this module hides which one the page runs in:
//   gtk      the page is served on velmo://app/...; commands are POST /ipc/<name> on the same origin,
//            events arrive as calls of window.__velmoEvent(name, payload).
//   browser  the page is served on http://127.0.0.1:<port>/#token=<64 hex> (`velmo --serve`);
//            commands are POST /ipc/<name> and events come on one streamed channel (GET /events,
//            text/event-stream), both carrying "Authorization: Bearer <token>".
// Outside both (a plain file or a dev server without a token) there is no bridge: `hasBridge()` is
// false, `invoke` rejects and `listen` subscribes to nothing that will ever fire.
//
// Answers: 200 application/json -> the parsed value; 200 application/octet-stream -> an ArrayBuffer;
// 422 -> rejection with the body's `error` (a text or an object, as the command gave it);
// 404 -> rejection "command <name> not found". Callback channels travel as {"__channel": id}
// argument values; their messages arrive as the event "__channel:<id>".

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

interface BridgeState {
  kind: HostKind;
  token: string | null;
  handlers: Map<string, Set<EventHandler>>;
  timings: BridgeTimings;
  stream: EventStream | null;
  nextChannelId: number;
}

let state: BridgeState | null = null;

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

function detect(loc: LocationLike | undefined): BridgeState {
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
  return {
    kind,
    token,
    handlers: new Map(),
    timings: { ...defaultBridgeTimings },
    stream: null,
    nextChannelId: 1,
  };
}

function bridge(): BridgeState {
  if (!state) {
    state = detect(typeof window !== 'undefined' ? window.location : undefined);
    if (state.kind === 'gtk') installGtkEventEntry(state);
  }
  return state;
}

function installGtkEventEntry(s: BridgeState): void {
  (window as unknown as { __velmoEvent?: (name: string, payload: unknown) => void }).__velmoEvent = (
    name: string,
    payload: unknown,
  ) => dispatch(s, name, payload);
}

function dispatch(s: BridgeState, name: string, payload: unknown): void {
  const set = s.handlers.get(name);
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

/** Which host the page runs in. */
export function hostKind(): HostKind {
  return bridge().kind;
}

/** True inside the desktop host (either transport). */
export function hasBridge(): boolean {
  return bridge().kind !== 'none';
}

/**
 * GET `path` of the browser host with the session's token (its /download route); the response of
 * any status. Only the browser host serves files this way.
 */
export async function hostGet(path: string): Promise<Response> {
  const s = bridge();
  if (s.kind !== 'browser') throw `${path}: only the browser host serves files`;
  return fetch(path, { headers: authHeaders(s) });
}

function authHeaders(s: BridgeState): Record<string, string> {
  return s.kind === 'browser' && s.token ? { Authorization: `Bearer ${s.token}` } : {};
}

function containsChannel(value: unknown, depth = 0): boolean {
  if (value instanceof Channel) return true;
  if (depth > 8 || value === null || typeof value !== 'object') return false;
  if (Array.isArray(value)) return value.some((v) => containsChannel(v, depth + 1));
  return Object.values(value as Record<string, unknown>).some((v) => containsChannel(v, depth + 1));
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
 * Calls the back-end command `name` with `args` (one JSON object). Resolves to the command's JSON
 * answer or raw bytes (ArrayBuffer); rejects with the command's error value (a text or an object).
 */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = bridge();
  if (s.kind === 'none') throw `${name}: no desktop host`;
  // Messages of a channel passed here must not be sent before the page can receive them.
  if (s.kind === 'browser' && containsChannel(args)) await ensureStream(s).ready;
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
      headers: { 'Content-Type': 'application/json', ...authHeaders(s) },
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
}

/**
 * What `listen` returns: call it to unsubscribe, or await it for the unsubscribe function once the
 * subscription stands (in the browser host: once the event stream is open, or its first attempt
 * failed). Both forms release the same subscription.
 */
export type ListenHandle = Unlisten & PromiseLike<Unlisten>;

/** Subscribes `handler` to the back-end event `event`. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): ListenHandle {
  const s = bridge();
  const unlisten = addHandler(s, event, handler as EventHandler);
  const ready = s.kind === 'browser' ? ensureStream(s).ready : Promise.resolve();
  // The awaited value is a plain function (no `then`), so awaiting never loops.
  const plain: Unlisten = () => unlisten();
  const handle = (() => unlisten()) as ListenHandle;
  handle.then = (onFulfilled, onRejected) => ready.then(() => plain).then(onFulfilled, onRejected);
  return handle;
}

function addHandler(s: BridgeState, event: string, handler: EventHandler): Unlisten {
  let set = s.handlers.get(event);
  if (!set) {
    set = new Set();
    s.handlers.set(event, set);
  }
  // Wrap so that one function subscribed twice is two subscriptions, each released on its own.
  const entry: EventHandler = (payload, name) => handler(payload, name);
  set.add(entry);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const current = s.handlers.get(event);
    current?.delete(entry);
    if (current && current.size === 0) s.handlers.delete(event);
  };
}

/** A callback channel: pass it as an argument value; the back end's messages reach `onmessage`. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: ((message: T) => void) | null;
  private unlisten: Unlisten;

  constructor(onmessage?: (message: T) => void) {
    const s = bridge();
    this.id = s.nextChannelId++;
    this.onmessage = onmessage ?? null;
    this.unlisten = addHandler(s, `__channel:${this.id}`, (payload) => this.onmessage?.(payload as T));
    if (s.kind === 'browser') ensureStream(s);
  }

  /** Stops delivering messages. */
  close(): void {
    this.unlisten();
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

// --- the browser host's event stream ------------------------------------------------------------

interface EventStream {
  ready: Promise<void>;
  close(): void;
}

function ensureStream(s: BridgeState): EventStream {
  if (!s.stream) s.stream = openEventStream(s);
  return s.stream;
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

function openEventStream(s: BridgeState): EventStream {
  let closed = false;
  let controller: AbortController | null = null;
  let settleReady: () => void = () => {};
  const ready = new Promise<void>((resolve) => {
    settleReady = resolve;
  });
  let delay = s.timings.reconnectMinMs;

  const deliver = (data: string) => {
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message && typeof message === 'object' && typeof (message as { event?: unknown }).event === 'string') {
      const m = message as { event: string; payload?: unknown };
      dispatch(s, m.event, m.payload ?? null);
    }
  };

  const connect = async () => {
    while (!closed) {
      controller = new AbortController();
      try {
        const response = await fetch('/events', {
          headers: { Accept: 'text/event-stream', ...authHeaders(s) },
          cache: 'no-store',
          signal: controller.signal,
        });
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        settleReady();
        delay = s.timings.reconnectMinMs;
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
      delay = Math.min(delay * 2, s.timings.reconnectMaxMs);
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

// --- test seams ---------------------------------------------------------------------------------

/** Forgets the detected host so the next call detects it again (tests only). */
export function resetBridgeForTests(
  options: { timings?: Partial<BridgeTimings>; location?: Partial<LocationLike> } = {},
): void {
  state?.stream?.close();
  const loc = typeof window !== 'undefined' ? window.location : undefined;
  const fake: LocationLike | undefined =
    options.location || loc
      ? {
          protocol: options.location?.protocol ?? loc?.protocol ?? '',
          hash: options.location?.hash ?? loc?.hash ?? '',
          pathname: options.location?.pathname ?? loc?.pathname ?? '/',
          search: options.location?.search ?? loc?.search ?? '',
        }
      : undefined;
  state = detect(fake);
  if (state.kind === 'gtk') installGtkEventEntry(state);
  state.timings = { ...defaultBridgeTimings, ...options.timings };
}
