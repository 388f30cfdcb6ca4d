// The selection on the main waveform: one region of the Regions plugin, with the page's corrections
// to edge dragging (the edge follows the pointer across the anchor and is held at the file's bounds),
// scrolling while the pointer is held beyond the visible edges, a release outside the window, and the
// drag-out of the selection's rendered file.
import type WaveSurfer from 'wavesurfer.js';
import type RegionsPlugin from 'wavesurfer.js/dist/plugins/regions.js';
import { waveLook } from './waveDraw';

type Region = ReturnType<RegionsPlugin['addRegion']>;

export const selectionConfig = { maxScrollSpeed: 150, idleScrollStopMs: 2000, maxFrameMs: 100, firstFrameMs: 16, pressSlopPx: 8 };

export interface SelectionHooks {
  onRegionChange(sel: { start: number; end: number } | null): void;
  /** A selection the user made (not the initial one). */
  onUserCreated(region: { start: number; end: number }): void;
  /** The user finished resizing the selection. */
  onResized(region: { start: number; end: number }): void;
  onRegionDragIntent(): void;
  onDragOut(region: { start: number; end: number }): void;
  /** The drag in progress counts as moving the view by hand. */
  onTrackingChange(tracking: boolean): void;
}

interface Tracking {
  region: Region;
  anchor: number;
  snapshot: { start: number; end: number };
}

/**
 * Where a dragged edge goes: the edge on the pointer's side of the anchor moves to the pointer, held
 * within [0, duration].
 */
export function correctedBounds(anchor: number, pointer: number, duration: number): { start: number; end: number; side: 'start' | 'end' } {
  const p = Math.min(duration, Math.max(0, pointer));
  return p >= anchor ? { start: anchor, end: p, side: 'end' } : { start: p, end: anchor, side: 'start' };
}

/** Auto-scroll speed (px per 50 ms) for a pointer `beyond` px past an edge (negative: the left one). */
export function edgeScrollSpeed(pointerX: number, left: number, right: number): number {
  if (pointerX > right) return Math.min(pointerX - right, selectionConfig.maxScrollSpeed);
  if (pointerX < left) return Math.max(pointerX - left, -selectionConfig.maxScrollSpeed);
  return 0;
}

export function installSelection(ws: WaveSurfer, regions: RegionsPlugin, hooks: SelectionHooks) {
  let current: Region | null = null;
  let tracking: Tracking | null = null;
  let pointer: { x: number; y: number } | null = null;
  let lastMove = 0;
  let frame: number | null = null;
  let lastFrame: number | null = null;
  let lastScroll = 0;
  // Set while an auto-scroll moves the dragged edge: such a move is not the user's own.
  let scrollMove = false;
  let addingInitial = false;
  const initials = new WeakSet<Region>();
  let pressedOnRegion: HTMLElement | null = null;
  let enteredRegion = false;
  const cleanups: Array<() => void> = [];

  const scroller = () => ws.getWrapper().parentElement as HTMLElement | null;
  const duration = () => ws.getDuration();

  /** The pointer's time, its x held within the visible part of the wave (and so within the file). */
  const pointerTime = () => {
    const wrapper = ws.getWrapper();
    const rect = wrapper.getBoundingClientRect();
    if (!pointer || rect.width === 0) return null;
    let x = pointer.x - rect.left;
    const sc = scroller();
    const visLeft = sc ? sc.scrollLeft : 0;
    const visRight = sc ? Math.min(rect.width, visLeft + sc.clientWidth) : rect.width;
    x = Math.min(visRight, Math.max(visLeft, x));
    return (x / rect.width) * duration();
  };

  const patch = (region: Region) => {
    const r = region as unknown as { _onUpdate(dx: number, side?: 'start' | 'end'): void; __velmoPatched?: boolean };
    if (r.__velmoPatched) return;
    r.__velmoPatched = true;
    r._onUpdate = (_dx: number, side?: 'start' | 'end') => {
      if (!tracking || tracking.region !== region) {
        if (!side) return;
        startTracking(region, side === 'start' ? region.end : region.start);
      }
      const t = tracking!;
      const at = pointerTime();
      if (at === null) return;
      const b = correctedBounds(t.anchor, at, duration());
      if (b.end - b.start <= 0) return;
      region.setOptions({ start: b.start, end: b.end });
      (region as unknown as { emit(e: string, side: string): void }).emit('update', b.side);
    };
  };

  const startTracking = (region: Region, anchor: number) => {
    tracking = { region, anchor, snapshot: { start: region.start, end: region.end } };
    lastFrame = null;
    lastScroll = scroller()?.scrollLeft ?? 0;
    hooks.onTrackingChange(true);
    if (frame === null) frame = requestAnimationFrame(tick);
  };

  const endTracking = () => {
    if (!tracking) return;
    tracking = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    hooks.onTrackingChange(false);
  };

  const tick = (now: number) => {
    frame = null;
    if (!tracking) return;
    const dt = lastFrame === null ? selectionConfig.firstFrameMs : Math.min(selectionConfig.maxFrameMs, now - lastFrame);
    lastFrame = now;
    const sc = scroller();
    if (sc && pointer) {
      const rect = sc.getBoundingClientRect();
      const speed = edgeScrollSpeed(pointer.x, rect.left, rect.right);
      if (speed !== 0 && performance.now() - lastMove <= selectionConfig.idleScrollStopMs) {
        sc.scrollLeft = sc.scrollLeft + (speed * dt) / 50;
      }
      if (sc.scrollLeft !== lastScroll) {
        lastScroll = sc.scrollLeft;
        const t = tracking;
        const at = pointerTime();
        if (at !== null) {
          const b = correctedBounds(t.anchor, at, duration());
          if (b.end - b.start > 0) {
            t.region.setOptions({ start: b.start, end: b.end });
            scrollMove = true;
            try {
              (t.region as unknown as { emit(e: string, side: string): void }).emit('update', b.side);
            } finally {
              scrollMove = false;
            }
          }
        }
      }
    }
    frame = requestAnimationFrame(tick);
  };

  const makeDraggable = (region: Region) => {
    const el = region.element;
    if (!el || el.dataset.velmoDragOut) return;
    el.dataset.velmoDragOut = '1';
    el.draggable = true;
    el.style.cursor = 'grab';
    // Taken before the library's own press handler on the selection: that one cancels the press,
    // and a cancelled press never starts the browser's drag.
    el.addEventListener(
      'pointerdown',
      (e) => {
        if (e.button !== 0 || e.target !== el) return;
        pressedOnRegion = el;
        if (!enteredRegion) hooks.onRegionDragIntent();
        e.stopImmediatePropagation();
      },
      { capture: true },
    );
    el.addEventListener('pointerenter', () => {
      enteredRegion = true;
      hooks.onRegionDragIntent();
    });
    el.addEventListener('pointerleave', () => {
      enteredRegion = false;
    });
    el.addEventListener('dragstart', (e) => {
      e.preventDefault();
      if (pressedOnRegion !== el || current !== region) return;
      pressedOnRegion = null;
      hooks.onDragOut({ start: region.start, end: region.end });
    });
  };

  cleanups.push(
    regions.on('region-initialized', (region) => {
      patch(region);
      if (addingInitial) initials.add(region);
      else startTracking(region, region.start);
    }),
    regions.on('region-update', (region, side) => {
      if (!side && tracking?.region === region) endTracking();
      else if (tracking?.region === region && pointer && !scrollMove) {
        // Moves of the user's own pointer are what a release outside the window returns to.
        tracking.snapshot = { start: region.start, end: region.end };
      }
    }),
    regions.on('region-created', (region) => {
      if (tracking?.region === region) endTracking();
      for (const other of regions.getRegions()) if (other !== region) other.remove();
      patch(region);
      makeDraggable(region);
      current = region;
      const sel = { start: region.start, end: region.end };
      hooks.onRegionChange(sel);
      if (!initials.has(region)) hooks.onUserCreated(sel);
    }),
    regions.on('region-updated', (region) => {
      if (tracking?.region === region) endTracking();
      if (region !== current) return;
      const sel = { start: region.start, end: region.end };
      hooks.onRegionChange(sel);
      hooks.onResized(sel);
    }),
    regions.on('region-removed', (region) => {
      if (tracking?.region === region) endTracking();
      if (region === current) current = null;
    }),
  );
  cleanups.push(regions.enableDragSelection({ color: waveLook.selectionFill, drag: false, resize: true }));

  // Pointer tracking over the whole document while pressed near the wave.
  const near = (e: PointerEvent) => {
    const sc = scroller();
    if (!sc) return false;
    const r = sc.getBoundingClientRect();
    const m = selectionConfig.pressSlopPx;
    return e.clientX >= r.left - m && e.clientX <= r.right + m && e.clientY >= r.top - m && e.clientY <= r.bottom + m;
  };
  let pressed = false;
  const onDown = (e: PointerEvent) => {
    if (!near(e)) return;
    pressed = true;
    pointer = { x: e.clientX, y: e.clientY };
    lastMove = performance.now();
  };
  const onMove = (e: PointerEvent) => {
    if (!pressed && !tracking) return;
    pointer = { x: e.clientX, y: e.clientY };
    lastMove = performance.now();
    if (e.buttons === 0 && tracking) {
      // The button was released outside the window: return to what the user's own movement made.
      const t = tracking;
      t.region.setOptions({ start: t.snapshot.start, end: t.snapshot.end });
      document.dispatchEvent(new PointerEvent('pointerup', { clientX: e.clientX, clientY: e.clientY, bubbles: true, pointerId: e.pointerId, pointerType: e.pointerType }));
      pressed = false;
    } else if (e.buttons === 0) {
      pressed = false;
    }
  };
  const onUp = () => {
    if (!tracking) {
      pressed = false;
      pointer = null;
    }
  };
  const onOut = (e: PointerEvent) => {
    if ((e.relatedTarget === null || e.relatedTarget === document.documentElement) && e.buttons !== 0 && tracking) e.stopImmediatePropagation();
  };
  window.addEventListener('pointerdown', onDown, true);
  window.addEventListener('pointermove', onMove, true);
  window.addEventListener('pointerup', onUp, true);
  window.addEventListener('pointercancel', onUp, true);
  window.addEventListener('pointerout', onOut, true);
  cleanups.push(() => {
    window.removeEventListener('pointerdown', onDown, true);
    window.removeEventListener('pointermove', onMove, true);
    window.removeEventListener('pointerup', onUp, true);
    window.removeEventListener('pointercancel', onUp, true);
    window.removeEventListener('pointerout', onOut, true);
  });

  return {
    current: () => (current ? { start: current.start, end: current.end } : null),
    /** Adds the initial selection (no audition, no creation report). */
    addInitial(start: number, end: number) {
      addingInitial = true;
      try {
        const region = regions.addRegion({ start, end, color: waveLook.selectionFill, drag: false, resize: true });
        initials.add(region);
      } finally {
        addingInitial = false;
      }
    },
    clear() {
      regions.clearRegions();
      current = null;
    },
    dragging: () => tracking !== null,
    destroy() {
      endTracking();
      cleanups.forEach((c) => c());
    },
  };
}
