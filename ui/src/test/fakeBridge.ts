// A stand-in for the bridge module in unit tests:
//   vi.mock('../bridge', async () => (await import('../test/fakeBridge')).bridgeModule);
// Commands answer through `fake.handle(name, fn)`; unhandled ones reject "command <name> not found".
import type { EventHandler, ListenHandle, Unlisten } from '../bridge';

type CommandHandler = (args: Record<string, unknown>) => unknown;

export const fake = {
  present: true,
  calls: [] as Array<{ name: string; args: Record<string, unknown> }>,
  handlers: new Map<string, CommandHandler>(),
  listeners: new Map<string, Set<EventHandler>>(),
  handle(name: string, fn: CommandHandler) {
    this.handlers.set(name, fn);
  },
  emit(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload, event);
  },
  listenerCount(event: string) {
    return this.listeners.get(event)?.size ?? 0;
  },
  callsOf(name: string) {
    return this.calls.filter((c) => c.name === name);
  },
  reset() {
    this.present = true;
    this.calls = [];
    this.handlers.clear();
    this.listeners.clear();
  },
};

let channelIds = 1;

export const bridgeModule = {
  hasBridge: () => fake.present,
  hostDidNotAnswer: (err: unknown) => typeof err === 'string' && err.includes(': the desktop host did not answer: '),
  hostKind: () => (fake.present ? 'browser' : 'none'),
  async hostGet(path: string): Promise<Response> {
    fake.calls.push({ name: 'GET ' + path, args: {} });
    const h = fake.handlers.get('GET ' + path);
    if (!h) return new Response('not found', { status: 404 });
    return (await h({})) as Response;
  },
  async invoke(name: string, args: Record<string, unknown> = {}) {
    if (!fake.present) throw `${name}: no desktop host`;
    fake.calls.push({ name, args });
    const h = fake.handlers.get(name);
    if (!h) throw `command ${name} not found`;
    return await h(args);
  },
  listen(event: string, handler: EventHandler): ListenHandle {
    let set = fake.listeners.get(event);
    if (!set) fake.listeners.set(event, (set = new Set()));
    const entry: EventHandler = (p, n) => handler(p, n);
    set.add(entry);
    const plain: Unlisten = () => {
      fake.listeners.get(event)?.delete(entry);
    };
    const handle = (() => plain()) as ListenHandle;
    handle.then = (ok, bad) => Promise.resolve(plain).then(ok, bad);
    return handle;
  },
  Channel: class<T> {
    id = channelIds++;
    onmessage: ((m: T) => void) | null;
    private off: Unlisten | null = null;
    constructor(onmessage?: (m: T) => void) {
      this.onmessage = onmessage ?? null;
      this.off = bridgeModule.listen(`__channel:${this.id}`, (p) => this.onmessage?.(p as T));
    }
    close() {
      this.off?.();
    }
    toJSON() {
      return { __channel: this.id };
    }
  },
};
