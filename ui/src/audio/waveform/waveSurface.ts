// The drawn wave of one mount: the waveform library's view once it is built, its placeholder data
// (swapped when the shown data changes shape), redraws at most once per throttle period, the
// cursor, the hover readout and the part in view (viewport.ts).
import type WaveSurfer from 'wavesurfer.js';
import type RegionsPlugin from 'wavesurfer.js/dist/plugins/regions.js';
import type { WaveData } from '../analysis';
import { attachHoverReadout, createRedrawThrottle, fitRulerLabels, placeholderPeaks } from '../waveDraw';
import { buildWave, drawCursor } from './waveBuild';
import { WaveViewport } from './viewport';
import type { PropsRef, Selection } from './types';

export interface SurfaceHost {
  readonly props: PropsRef;
  left(): boolean;
  selection(): Selection | null;
  /** The data the bar renderer draws. */
  shown(): WaveData | undefined;
  /** The library's view is ready. */
  ready(): void;
  /** The user clicked the wave at `t`. */
  seek(t: number): void;
}

export class WaveSurface {
  readonly viewport: WaveViewport;
  private wave: WaveSurfer | null = null;
  private waveReady = false;
  private placeholderShape: { channels: number; buckets: number } | null = null;
  private redraw = createRedrawThrottle(() => this.doRedraw());
  private normalize: boolean;
  private cleanups: Array<() => void> = [];

  constructor(private readonly host: SurfaceHost) {
    const p = () => host.props.current;
    this.normalize = p().normalizeWave === true;
    this.viewport = new WaveViewport({
      wave: () => this.ws,
      left: () => host.left(),
      selection: () => host.selection(),
      onZoomChange: (report) => p().onZoomChange?.(report),
      onViewWindowChange: (start, end) => p().onViewWindowChange?.(start, end),
    });
  }

  private get p() {
    return this.host.props.current;
  }

  /** The library's view, once built. */
  get ws(): WaveSurfer | null {
    return this.wave;
  }

  /** The library's view is built and has drawn its first data. */
  get ready(): boolean {
    return this.waveReady;
  }

  /** Builds the library's view into `el`; answers its regions plugin when it was asked for. */
  build(el: HTMLDivElement, channels: number, duration: number, shown: WaveData): ReturnType<typeof RegionsPlugin.create> | null {
    const shape = { channels: shown.channels.length, buckets: shown.buckets };
    this.placeholderShape = shape;
    const { ws, timeline, regions, ruler } = buildWave(el, {
      channels,
      duration,
      shape,
      withRegions: this.p.enableRegions === true && !this.p.visualOnly,
      interact: !this.p.visualOnly,
      shown: () => this.host.shown(),
      normalize: () => this.normalize,
    });
    this.wave = ws;
    this.cleanups.push(
      timeline.on('ready', () => fitRulerLabels(ruler())),
      ws.on('scroll', (start, end) => {
        fitRulerLabels(ruler());
        const d = ws.getDuration();
        this.p.onViewWindowChange?.(Math.max(0, start), Math.min(d, end));
      }),
      ws.on('ready', () => {
        if (this.host.left()) return;
        this.waveReady = true;
        this.viewport.waveReady();
        this.host.ready();
      }),
      ws.on('interaction', (t) => {
        this.viewport.cursorTime = t;
        this.viewport.bringIntoView(t);
        this.host.seek(t);
      }),
    );
    fitRulerLabels(ruler());
    const shadowHost = el.querySelector('div');
    const waveHost = (shadowHost?.shadowRoot?.querySelector<HTMLElement>('[part="wrapper"]') ?? null) as HTMLElement | null;
    const scroller = () => (ws.getWrapper().parentElement as HTMLElement | null) ?? null;
    if (waveHost && !this.p.visualOnly) {
      this.cleanups.push(attachHoverReadout(waveHost.parentElement ?? waveHost, scroller, () => ws.getDuration()));
    }
    if (!this.p.visualOnly) this.cleanups.push(this.viewport.installGestures(el, scroller));
    return regions;
  }

  /** The shown data changed: a new shape swaps the placeholder, the same shape only redraws. */
  show(shown: WaveData): void {
    if (!this.ws) return;
    const shape = { channels: shown.channels.length, buckets: shown.buckets };
    if (!this.placeholderShape || shape.channels !== this.placeholderShape.channels || shape.buckets !== this.placeholderShape.buckets) {
      this.swapPlaceholder(shape.channels, shape.buckets);
    } else this.redraw.request();
  }

  private swapPlaceholder(channels: number, buckets: number): void {
    const ws = this.ws;
    if (!ws) return;
    this.placeholderShape = { channels, buckets };
    ws.load('', placeholderPeaks(channels, buckets), ws.getDuration()).then(
      () => {
        if (!this.host.left()) this.viewport.waveReady();
      },
      (err) => console.warn('[velmo-preview] wave channel swap failed', err),
    );
  }

  private doRedraw(): void {
    if (!this.ws || this.host.left()) return;
    this.ws.setOptions({});
  }

  setNormalize(on: boolean): void {
    this.normalize = on;
    this.ws?.setOptions({ normalize: on });
  }

  /** The player's playhead: kept in view unless the user moved the view by hand. */
  setCursor(t: number): void {
    if (this.host.left() || !this.ws) return;
    // The scroll geometry is read before the cursor's style writes, so no frame forces a layout.
    if (!this.viewport.movedByHand) this.viewport.bringIntoView(t);
    this.moveCursor(t);
  }

  moveCursor(t: number): void {
    const ws = this.ws;
    if (!ws) return;
    this.viewport.cursorTime = t;
    drawCursor(ws, t);
  }

  /** Drops a pending redraw and zoom apply. */
  cancel(): void {
    this.redraw.cancel();
    this.viewport.cancel();
  }

  /** Lets the wave go; answers its teardown. */
  detach(): () => void {
    const { cleanups, wave } = this;
    this.cleanups = [];
    this.wave = null;
    return () => {
      cleanups.forEach((c) => {
        try {
          c();
        } catch {
          /* the wave is going away */
        }
      });
      wave?.destroy();
    };
  }
}
