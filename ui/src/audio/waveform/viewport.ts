// The part of the wave in view: zoom stages (buttons, keys, Ctrl/⌘+wheel, pinch), applying a stage
// at most once per frame and no faster than the last apply cost, and keeping the cursor in view
// until the user moves the view by hand.
import type WaveSurfer from 'wavesurfer.js';
import { makeWavePinch, makeWaveWheelZoom, maxZoomStage, zoomConfig, zoomReport, type ZoomReport } from '../waveDraw';
import type { Selection } from './types';

export interface ViewportHost {
  wave(): WaveSurfer | null;
  left(): boolean;
  selection(): Selection | null;
  onZoomChange(report: ZoomReport): void;
  onViewWindowChange(start: number, end: number): void;
}

export class WaveViewport {
  /** Where the cursor was last drawn or clicked (the zoom centres on it without a selection). */
  cursorTime = 0;
  /** The user scrolled or dragged: the cursor no longer pulls the view along. */
  movedByHand = false;
  private stage = 0;
  private appliedStage = 0;
  private zoomPending = false;
  private applyHandle: { timer: ReturnType<typeof setTimeout> | null; frame: number | null } | null = null;
  private lastApplyEnd = -Infinity;
  private lastApplyCost = 0;
  private dragTracking = false;

  constructor(private readonly host: ViewportHost) {}

  /** A selection drag is being tracked: the view does not follow the cursor meanwhile. */
  setTracking(on: boolean): void {
    this.dragTracking = on;
    if (on) this.movedByHand = true;
  }

  /** The wave is ready (or its data was swapped): a stage that could not be applied yet is applied. */
  waveReady(): void {
    if (this.zoomPending) this.applyZoomSoon();
  }

  bringIntoView(t?: number): void {
    const ws = this.host.wave();
    // At fit nothing scrolls: no geometry to read.
    if (!ws || this.dragTracking || this.appliedStage === 0) return;
    const sc = ws.getWrapper().parentElement as HTMLElement | null;
    const d = ws.getDuration();
    if (!sc || !(d > 0) || sc.scrollWidth <= sc.clientWidth) return;
    const time = t ?? this.cursorTime;
    const x = (time * sc.scrollWidth) / d;
    if (x < sc.scrollLeft || x > sc.scrollLeft + sc.clientWidth) ws.setScroll(Math.max(0, x - sc.clientWidth / 2));
  }

  private width(): number {
    return this.host.wave()?.getWidth() ?? 0;
  }

  zoomBy(step: 1 | -1): void {
    this.setZoomStage(this.stage + step);
  }

  setZoomStage(s: number): void {
    const ws = this.host.wave();
    if (!ws) return;
    const d = ws.getDuration();
    const w = this.width();
    if (!(d > 0) || !(w > 0)) return;
    const max = maxZoomStage(w, d);
    const stage = Math.min(max, Math.max(0, s));
    this.host.onZoomChange(zoomReport(stage, max));
    if (stage === this.stage && stage !== s) return;
    this.stage = stage;
    if (this.applyHandle) return;
    const wait = Math.min(zoomConfig.applyWaitCapMs, 3 * this.lastApplyCost) - (performance.now() - this.lastApplyEnd);
    const handle: { timer: ReturnType<typeof setTimeout> | null; frame: number | null } = { timer: null, frame: null };
    this.applyHandle = handle;
    const onFrame = () => {
      handle.frame = requestAnimationFrame(() => {
        this.applyHandle = null;
        this.applyZoom();
      });
    };
    if (wait <= 0) onFrame();
    else handle.timer = setTimeout(onFrame, wait);
  }

  private applyZoomSoon(): void {
    this.zoomPending = false;
    this.applyZoom();
  }

  private applyZoom(): void {
    const ws = this.host.wave();
    if (this.host.left() || !ws) return;
    const started = performance.now();
    const d = ws.getDuration();
    const w = this.width();
    if (!(d > 0) || !(w > 0)) {
      this.zoomPending = true;
      return;
    }
    const scale = (w / d) * zoomConfig.stageFactor ** this.stage;
    const wrapperWidth = ws.getWrapper().scrollWidth;
    const previous = this.appliedStage;
    const centreBefore = previous > 0 && wrapperWidth > 0 ? (ws.getScroll() + w / 2) / (wrapperWidth / d) : null;
    try {
      ws.zoom(scale);
    } catch {
      this.zoomPending = true;
      return;
    }
    this.appliedStage = this.stage;
    if (this.stage === 0) {
      this.host.onViewWindowChange(0, d);
    } else {
      const sel = this.host.selection();
      const centre =
        this.movedByHand && previous > 0 && centreBefore !== null ? centreBefore : sel ? (sel.start + sel.end) / 2 : this.cursorTime;
      const scroll = Math.max(0, centre * scale - w / 2);
      ws.setScroll(scroll);
      const actual = ws.getScroll();
      this.host.onViewWindowChange(Math.max(0, actual / scale), Math.min(d, actual / scale + w / scale));
    }
    this.lastApplyEnd = performance.now();
    this.lastApplyCost = this.lastApplyEnd - started;
  }

  /** Wheel and pinch zoom and the signs of a hand-moved view on the wave's element; answers the removal. */
  installGestures(el: HTMLElement, scroller: () => HTMLElement | null): () => void {
    const wheelStep = makeWaveWheelZoom((dir) => this.zoomBy(dir));
    const pinch = makeWavePinch((dir) => this.zoomBy(dir));
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey || e.metaKey) {
        e.preventDefault();
        e.stopPropagation();
        wheelStep(e.deltaY);
        return;
      }
      const sc = scroller();
      if (sc && sc.scrollWidth > sc.clientWidth) this.movedByHand = true;
    };
    const onDown = (e: MouseEvent) => {
      const sc = scroller();
      if (sc && e.composedPath()[0] === sc) this.movedByHand = true;
    };
    const gs = (e: Event) => {
      e.preventDefault();
      pinch.start((e as unknown as { scale: number }).scale);
    };
    const gc = (e: Event) => {
      e.preventDefault();
      pinch.change((e as unknown as { scale: number }).scale);
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    el.addEventListener('mousedown', onDown);
    el.addEventListener('gesturestart', gs);
    el.addEventListener('gesturechange', gc);
    return () => {
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('mousedown', onDown);
      el.removeEventListener('gesturestart', gs);
      el.removeEventListener('gesturechange', gc);
    };
  }

  /** The mount is left: a stage waiting for its frame is not applied. */
  cancel(): void {
    if (this.applyHandle) {
      if (this.applyHandle.timer !== null) clearTimeout(this.applyHandle.timer);
      if (this.applyHandle.frame !== null) cancelAnimationFrame(this.applyHandle.frame);
    }
  }
}
