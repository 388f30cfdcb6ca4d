// A stand-in for the waveform library in unit tests: records its options and calls, answers the few
// queries the page makes and emits "ready" after creation.
type Handler = (...args: unknown[]) => void;

export class FakeEmitter {
  handlers = new Map<string, Set<Handler>>();
  on(event: string, fn: Handler) {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }
  once(event: string, fn: Handler) {
    const off = this.on(event, (...a) => {
      off();
      fn(...a);
    });
    return off;
  }
  emit(event: string, ...args: unknown[]) {
    for (const fn of [...(this.handlers.get(event) ?? [])]) fn(...args);
  }
}

export class FakeWaveSurfer extends FakeEmitter {
  static instances: FakeWaveSurfer[] = [];
  options: Record<string, unknown>;
  time = 0;
  destroyed = false;
  wrapper = document.createElement('div');
  constructor(options: Record<string, unknown>) {
    super();
    this.options = options;
    const scroller = document.createElement('div');
    scroller.appendChild(this.wrapper);
    FakeWaveSurfer.instances.push(this);
    queueMicrotask(() => this.emit('ready', options.duration));
  }
  static create(options: Record<string, unknown>) {
    return new FakeWaveSurfer(options);
  }
  setOptions(o: Record<string, unknown>) {
    this.options = { ...this.options, ...o };
  }
  getDuration() {
    return this.options.duration as number;
  }
  getWidth() {
    return 800;
  }
  getWrapper() {
    return this.wrapper;
  }
  getScroll() {
    return 0;
  }
  setScroll() {}
  getCurrentTime() {
    return this.time;
  }
  setTime(t: number) {
    this.time = t;
  }
  zoom() {}
  load() {
    return Promise.resolve();
  }
  destroy() {
    this.destroyed = true;
  }
}

export class FakePlugin extends FakeEmitter {
  static create() {
    return new FakePlugin();
  }
  getRegions() {
    return [];
  }
  enableDragSelection() {
    return () => {};
  }
  addRegion() {
    return {};
  }
  clearRegions() {}
}
