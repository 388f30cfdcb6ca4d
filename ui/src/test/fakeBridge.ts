// A bridge for unit tests: hand one to what is under test (its constructor, or the page services of
// `pageWrapper`). Commands answer through `fake.handle(name, fn)`; unhandled ones reject
// "command <name> not found". `present = false` makes it a page outside the desktop host.
import type { Bridge, BridgeChannel, EventHandler, HostKind, ListenHandle, Unlisten } from '../bridge';

type CommandHandler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  present = true;
  calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  readonly handlers = new Map<string, CommandHandler>();
  readonly listeners = new Map<string, Set<EventHandler>>();
  private nextChannelId = 1;

  constructor(options: { present?: boolean } = {}) {
    this.present = options.present ?? true;
  }

  get kind(): HostKind {
    return this.present ? 'browser' : 'none';
  }

  handle(name: string, fn: CommandHandler): void {
    this.handlers.set(name, fn);
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload, event);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(name: string) {
    return this.calls.filter((c) => c.name === name);
  }

  readonly hostGet = async (path: string): Promise<Response> => {
    this.calls.push({ name: 'GET ' + path, args: {} });
    const h = this.handlers.get('GET ' + path);
    if (!h) return new Response('not found', { status: 404 });
    return (await h({})) as Response;
  };

  readonly invoke = async <T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (!this.present) throw `${name}: no desktop host`;
    this.calls.push({ name, args });
    const h = this.handlers.get(name);
    if (!h) throw `command ${name} not found`;
    return (await h(args)) as T;
  };

  readonly listen = <T = unknown>(event: string, handler: EventHandler<T>): ListenHandle => {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry: EventHandler = (p, n) => handler(p as T, n);
    set.add(entry);
    const plain: Unlisten = () => {
      this.listeners.get(event)?.delete(entry);
    };
    const handle = (() => plain()) as ListenHandle;
    handle.then = (ok, bad) => Promise.resolve(plain).then(ok, bad);
    return handle;
  };

  readonly channel = <T = unknown>(onmessage?: (message: T) => void): BridgeChannel<T> => {
    const id = this.nextChannelId++;
    const channel: BridgeChannel<T> = {
      id,
      onmessage: onmessage ?? null,
      close: () => off(),
      toJSON: () => ({ __channel: id }),
    };
    const off = this.listen(`__channel:${id}`, (p) => channel.onmessage?.(p as T));
    return channel;
  };
}

