import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { correctedBounds, edgeScrollSpeed, installSelection, selectionConfig } from './waveSelection';

describe('edge corrections', () => {
  it.each([
    ['the end follows a pointer right of the anchor', 2, 3.5, { start: 2, end: 3.5, side: 'end' }],
    ['crossing the anchor flips: the old start stays as the end', 2, 1.25, { start: 1.25, end: 2, side: 'start' }],
    ['a start dragged past the left end is held at 0', 3, -4, { start: 0, end: 3, side: 'start' }],
    ['an end dragged past the file end is held at the duration', 3, 99, { start: 3, end: 10, side: 'end' }],
  ])('%s', (_label, anchor, pointer, expected) => {
    expect(correctedBounds(anchor, pointer, 10)).toEqual(expected);
  });

  it.each([
    [1060, 0],
    [1100 + 60, 60],
    [1100 + 400, 150],
    [-60, -60],
    [-400, -150],
  ])('a pointer at x %d scrolls by %d px per 50 ms (visible 0..1100)', (x, speed) => {
    expect(edgeScrollSpeed(x, 0, 1100)).toBe(speed);
  });
});

// A wave 1000 px wide in a scroller that shows 500 px of it, 10 s long; a regions plugin that keeps
// handlers and regions, enough to drive the page's side of a drag.
function fakeWave() {
  const scroller = document.createElement('div');
  const wrapper = document.createElement('div');
  scroller.appendChild(wrapper);
  document.body.appendChild(scroller);
  let scrollLeft = 0;
  Object.defineProperty(scroller, 'scrollLeft', { get: () => scrollLeft, set: (v: number) => (scrollLeft = Math.max(0, Math.min(500, v))) });
  Object.defineProperty(scroller, 'clientWidth', { value: 500 });
  scroller.getBoundingClientRect = () => ({ left: 0, right: 500, top: 0, bottom: 60, width: 500, height: 60, x: 0, y: 0, toJSON() {} });
  wrapper.getBoundingClientRect = () => ({ left: -scrollLeft, right: 1000 - scrollLeft, top: 0, bottom: 60, width: 1000, height: 60, x: -scrollLeft, y: 0, toJSON() {} });
  const ws = { getWrapper: () => wrapper, getDuration: () => 10 };
  const handlers = new Map<string, Array<(...a: unknown[]) => void>>();
  const list: FakeRegion[] = [];
  class FakeRegion {
    element = document.createElement('div');
    listeners: Record<string, Array<(...a: unknown[]) => void>> = {};
    constructor(
      public start: number,
      public end: number,
    ) {
      wrapper.appendChild(this.element);
    }
    setOptions(o: { start: number; end: number }) {
      this.start = o.start;
      this.end = o.end;
    }
    emit(e: string, side: string) {
      if (e === 'update') fire('region-update', this, side);
    }
    on() {
      return () => {};
    }
    remove() {
      list.splice(list.indexOf(this), 1);
      fire('region-removed', this);
    }
    // The library's own edge move, which the page replaces.
    _onUpdate(dx: number, side?: 'start' | 'end') {
      if (side !== 'start') this.end += dx / 100;
    }
  }
  const fire = (name: string, ...a: unknown[]) => (handlers.get(name) ?? []).forEach((h) => h(...a));
  const regions = {
    on(name: string, h: (...a: unknown[]) => void) {
      handlers.set(name, [...(handlers.get(name) ?? []), h]);
      return () => {};
    },
    getRegions: () => [...list],
    enableDragSelection: () => () => {},
    addRegion(o: { start: number; end: number }) {
      const r = new FakeRegion(o.start, o.end);
      list.push(r);
      fire('region-initialized', r);
      fire('region-created', r);
      return r;
    },
    clearRegions: () => list.splice(0),
  };
  /** The library starts a drag selection at `start`: initialized, then edge updates follow. */
  const beginDrag = (start: number) => {
    const r = new FakeRegion(start, start);
    list.push(r);
    fire('region-initialized', r);
    return r;
  };
  return { ws, regions, scroller, fire, beginDrag, setScroll: (v: number) => (scrollLeft = v) };
}

const hooks = () => ({
  onRegionChange: vi.fn(),
  onUserCreated: vi.fn(),
  onResized: vi.fn(),
  onRegionDragIntent: vi.fn(),
  onDragOut: vi.fn(),
  onTrackingChange: vi.fn(),
});

const pointer = (type: string, x: number, buttons = 1, target: EventTarget = window) =>
  target.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: 30, buttons, button: 0, bubbles: true }));

let frames: Array<(t: number) => void>;
let now: number;
beforeEach(() => {
  frames = [];
  now = 1000;
  vi.spyOn(performance, 'now').mockImplementation(() => now);
  vi.stubGlobal('requestAnimationFrame', (cb: (t: number) => void) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  if (!('PointerEvent' in window)) vi.stubGlobal('PointerEvent', MouseEvent);
});
afterEach(() => {
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});
const runFrame = (at: number) => {
  now = at;
  const due = frames.splice(0);
  due.forEach((f) => f(at));
};

describe('installSelection', () => {
  it('an edge drag crossing its anchor flips the selection, and a release outside the window returns to the last own move', async () => {
    const w = fakeWave();
    const h = hooks();
    const sel = installSelection(w.ws as never, w.regions as never, h);
    pointer('pointerdown', 200);
    const r = w.beginDrag(2);
    pointer('pointermove', 300);
    r._onUpdate(100, 'end');
    expect([r.start, r.end]).toEqual([2, 3]);
    // Across the anchor: the start moves to the pointer, the old start stays as the end.
    pointer('pointermove', 150);
    r._onUpdate(-150, 'end');
    expect([r.start, r.end]).toEqual([1.5, 2]);
    expect(h.onTrackingChange).toHaveBeenLastCalledWith(true);

    // Back right of the anchor, then held beyond the right edge: the auto-scroll moves the end on.
    pointer('pointermove', 300);
    r._onUpdate(150, 'start');
    expect([r.start, r.end]).toEqual([2, 3]);
    pointer('pointermove', 560);
    runFrame(1000);
    runFrame(1050);
    expect(r.end).toBeGreaterThan(3);

    // The button is let go outside the window: the next move has no button held. The selection
    // returns to the user's own last move, not to where the scrolling took it.
    const ups: number[] = [];
    document.addEventListener('pointerup', (e) => ups.push(e.clientX));
    pointer('pointermove', 900, 0);
    expect([r.start, r.end]).toEqual([2, 3]);
    expect(ups).toEqual([900]);
    sel.destroy();
  });

  it('holding the pointer 60 px beyond the right edge scrolls about 60 px per 50 ms, and stops 2 s after the last move', () => {
    const w = fakeWave();
    installSelection(w.ws as never, w.regions as never, hooks());
    pointer('pointerdown', 400);
    const r = w.beginDrag(4);
    pointer('pointermove', 560);
    runFrame(1000); // first frame: 16 ms
    expect(w.scroller.scrollLeft).toBeCloseTo((60 * selectionConfig.firstFrameMs) / 50, 6);
    runFrame(1050);
    expect(w.scroller.scrollLeft).toBeCloseTo((60 * 16) / 50 + 60, 6);
    // The dragged edge followed the scroll: it stays under the pointer (held at the visible right edge).
    expect(r.end).toBeCloseTo(((w.scroller.scrollLeft + 500) / 1000) * 10, 6);
    const before = w.scroller.scrollLeft;
    runFrame(1000 + selectionConfig.idleScrollStopMs + 100);
    expect(w.scroller.scrollLeft).toBe(before);
  });

  it('a new selection removes the old one; a drag-out asks for the rendered file only after a press on the selection', () => {
    const w = fakeWave();
    const h = hooks();
    installSelection(w.ws as never, w.regions as never, h);
    const first = w.beginDrag(1);
    first.end = 2;
    w.fire('region-created', first);
    expect(h.onUserCreated).toHaveBeenCalledWith({ start: 1, end: 2 });
    const second = w.beginDrag(5);
    second.end = 6;
    w.fire('region-created', second);
    expect(w.regions.getRegions()).toEqual([second]);

    const el = second.element;
    el.dispatchEvent(new Event('dragstart', { cancelable: true }));
    expect(h.onDragOut).not.toHaveBeenCalled();
    el.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }));
    expect(h.onRegionDragIntent).toHaveBeenCalledTimes(1);
    el.dispatchEvent(new Event('dragstart', { cancelable: true }));
    expect(h.onDragOut).toHaveBeenCalledWith({ start: 5, end: 6 });
  });
});
