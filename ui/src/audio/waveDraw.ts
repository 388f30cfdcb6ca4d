// Drawing the preview waveform: the placeholder the waveform library is given, the page's own bar
// renderer over `WaveData`, the ruler label forms and fitting, the hover readout, the redraw throttle
// and the zoom stage maths.
import type { WaveData } from './analysis';

export const waveLook = {
  laneHeight: 48,
  splitLaneHeight: 24,
  rulerHeight: 11,
  topSpace: 3,
  minContainerHeight: 62,
  waveColor: '#2A9DB8',
  progressColor: '#0A3340',
  splitProgressColor: '#1E7A8F',
  cursorColor: '#E0E0E6',
  cursorWidth: 1,
  rulerColor: '#6B6B78',
  rulerFontSize: '9px',
  rulerFontFamily: '"JetBrains Mono", "SF Mono", monospace',
  selectionFill: 'rgba(212, 113, 58, 0.25)',
};

export const zoomConfig = { stageFactor: 1.2, maxPxPerSec: 2000, maxStages: 40, redrawMs: 150, applyWaitCapMs: 800 };

/** Placeholder arrays: channel a, bucket l holds (a × B + l + 0.5) / (C × B). */
export function placeholderPeaks(channels: number, buckets: number): Float32Array[] {
  const total = channels * buckets;
  const out: Float32Array[] = [];
  for (let a = 0; a < channels; a++) {
    const arr = new Float32Array(buckets);
    for (let l = 0; l < buckets; l++) arr[l] = (a * buckets + l + 0.5) / total;
    out.push(arr);
  }
  return out;
}

interface Ctx2D {
  canvas: { width: number; height: number };
  fillStyle?: unknown;
  beginPath(): void;
  rect(x: number, y: number, w: number, h: number): void;
  fill(): void;
  createImageData?(width: number, height: number): { data: Uint8ClampedArray };
  putImageData?(image: never, dx: number, dy: number): void;
}

/** A plain colour as the canvas reports it ("#rrggbb" or "rgba(r, g, b, a)"); null for anything else. */
export function solidColour(style: unknown): [number, number, number, number] | null {
  if (typeof style !== 'string') return null;
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(style);
  if (hex) return [parseInt(hex[1], 16), parseInt(hex[2], 16), parseInt(hex[3], 16), 1];
  const rgb = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(style);
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), rgb[4] === undefined ? 1 : Math.min(1, Number(rgb[4]))];
  return null;
}

/** The render function handed to the waveform library; both inputs are read at every call. */
export function createBarRenderer(shown: () => WaveData | undefined, normalise: () => boolean) {
  return (slices: ArrayLike<ArrayLike<number>>, ctx: Ctx2D): void => {
    const data = shown();
    const slice = slices[0];
    if (!data || !slice || slice.length === 0 || data.channels.length === 0 || data.buckets === 0) return;
    const buckets = data.buckets;
    const total = data.channels.length * buckets;
    const d = Math.min(total - 1, Math.max(0, Math.round(slice[0] * total - 0.5)));
    const channelIndex = Math.min(data.channels.length - 1, Math.floor(d / buckets));
    const first = d - channelIndex * buckets;
    const n = slice.length;
    const W = ctx.canvas.width;
    const H = ctx.canvas.height;
    if (W === 0 || H === 0) return;
    const channel = data.channels[channelIndex];
    const mid = H / 2;
    const scale = normalise() && channel.peak > 0 ? 1 / channel.peak : 1;
    const columns = new Float32Array(W).fill(-1);
    for (let k = 0; k < n; k++) {
      const b = Math.min(buckets - 1, first + k);
      const m = Math.max(Math.abs(channel.max[b]), Math.abs(channel.min[b]));
      if (!(m >= 0)) continue; // NaN: nothing to draw here
      const from = Math.floor((k * W) / n);
      const to = Math.max(from + 1, Math.floor(((k + 1) * W) / n));
      for (let x = from; x < to && x < W; x++) if (m > columns[x]) columns[x] = m;
    }
    const half = (v: number) => Math.min(mid, Math.max(0.5, (v * scale * H) / 2));
    // A plain colour is written straight into the pixels, each column's top and bottom pixel covered
    // in proportion, as a filled path would be: rasterising a path of a rectangle per column cost most
    // of a redraw, and the library copies every canvas once more for the played part.
    const colour = solidColour(ctx.fillStyle);
    if (colour && ctx.createImageData && ctx.putImageData) {
      const image = ctx.createImageData(W, H);
      const px = image.data;
      const [r, g, b, a] = colour;
      for (let x = 0; x < W; x++) {
        const v = columns[x];
        if (v < 0) continue;
        const h = half(v);
        const top = mid - h;
        const bottom = mid + h;
        const end = Math.min(H, Math.ceil(bottom));
        for (let y = Math.max(0, Math.floor(top)); y < end; y++) {
          const cover = Math.min(1, Math.min(y + 1, bottom) - Math.max(y, top));
          if (cover <= 0) continue;
          const o = (y * W + x) * 4;
          px[o] = r;
          px[o + 1] = g;
          px[o + 2] = b;
          px[o + 3] = Math.round(a * cover * 255);
        }
      }
      ctx.putImageData(image as never, 0, 0);
      return;
    }
    ctx.beginPath();
    for (let x = 0; x < W; x++) {
      const v = columns[x];
      if (v < 0) continue;
      const h = half(v);
      ctx.rect(x, mid - h, 1, h * 2);
    }
    ctx.fill();
  };
}

/** Calls `redraw` at most once per `intervalMs`. */
export function createRedrawThrottle(
  redraw: () => void,
  intervalMs = zoomConfig.redrawMs,
  now: () => number = () => performance.now(),
) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let last = -Infinity;
  const run = () => {
    timer = null;
    last = now();
    redraw();
  };
  return {
    request() {
      if (timer !== null) return;
      const wait = intervalMs - (now() - last);
      if (wait <= 0) run();
      else timer = setTimeout(run, wait);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

export function formatRulerTime(seconds: number): string {
  const t = Math.max(0, seconds);
  let m = Math.floor(t / 60);
  let r = Math.round((t - 60 * m) * 100) / 100;
  // Rounding just below a whole minute reaches 60 seconds: carry it.
  if (r >= 60) {
    m += 1;
    r -= 60;
  }
  if (Number.isInteger(r)) return m + ':' + String(r).padStart(2, '0');
  return m + ':' + r.toFixed(1).padStart(4, '0');
}

export function formatPreciseTime(seconds: number): string {
  const ms = Math.round(Math.max(0, seconds) * 1000);
  const m = Math.floor(ms / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  return m + ':' + String(s).padStart(2, '0') + '.' + String(ms % 1000).padStart(3, '0');
}

/** The fit scale in pixels per second. */
export function fitScale(containerWidth: number, duration: number): number {
  return containerWidth / duration;
}

/** The highest zoom stage for a container and a duration. */
export function maxZoomStage(containerWidth: number, duration: number): number {
  if (!(containerWidth > 0) || !(duration > 0)) return 0;
  const stages = Math.floor(Math.log(zoomConfig.maxPxPerSec / fitScale(containerWidth, duration)) / Math.log(zoomConfig.stageFactor));
  return Math.min(zoomConfig.maxStages, Math.max(0, stages));
}

export interface ZoomReport {
  stage: number;
  multiplier: number;
  canZoomIn: boolean;
  canZoomOut: boolean;
}

export function zoomReport(stage: number, max: number): ZoomReport {
  return { stage, multiplier: zoomConfig.stageFactor ** stage, canZoomIn: stage < max, canZoomOut: stage > 0 };
}

// --- ruler fitting -------------------------------------------------------------------------------

type Fit = 'left' | 'right' | 'unlabeled';

interface RulerMemo {
  signature: string;
}

const memo = new WeakMap<Element, RulerMemo>();
const LABEL_KEY = 'velmoLabel';
const FIT_KEY = 'velmoFit';

/** Lays out the ruler's labels so that none runs past the right edge or over a flipped neighbour. */
export function fitRulerLabels(ruler: HTMLElement | null | undefined): void {
  if (!ruler) return;
  const width = ruler.clientWidth || ruler.getBoundingClientRect().width;
  if (!width) return;
  const notches: Array<{ el: HTMLElement; tick: number; text: string }> = [];
  ruler.querySelectorAll<HTMLElement>('[part~="timeline-notch"]').forEach((el) => {
    if (el.dataset[LABEL_KEY] === undefined) {
      const text = el.textContent ?? '';
      if (!text) return;
      el.dataset[LABEL_KEY] = text;
    }
    notches.push({ el, tick: parseFloat(el.style.left) || 0, text: el.dataset[LABEL_KEY] ?? '' });
  });
  notches.sort((a, b) => a.tick - b.tick);
  if (notches.length === 0) return;
  const last = notches[notches.length - 1];
  const signature = [width, notches.length, notches[0].tick, last.tick, last.text].join('|');
  const prev = memo.get(ruler);
  if (prev && prev.signature === signature && notches.every((n) => n.el.dataset[FIT_KEY] !== undefined)) return;
  memo.set(ruler, { signature });
  const font = parseFloat(getComputedStyle(ruler).fontSize) || 9;
  const apply = (n: { el: HTMLElement; text: string }, fit: Fit) => {
    if (n.el.dataset[FIT_KEY] === fit) return;
    n.el.dataset[FIT_KEY] = fit;
    n.el.textContent = fit === 'unlabeled' ? '' : n.text;
    n.el.style.direction = fit === 'right' ? 'rtl' : '';
    n.el.classList.toggle('velmo-notch-flipped', fit === 'right');
  };
  if (!notches.some((n) => n.tick + 3 + n.text.length * font > width)) {
    notches.forEach((n) => apply(n, 'left'));
    return;
  }
  notches.forEach((n) => apply(n, 'left'));
  const widths = notches.map((n) => measureLabel(n.el));
  const flipped = notches.map((n, i) => n.tick + 3 + widths[i] > width && n.tick - 3 - widths[i] >= 0);
  const hidden = notches.map(() => false);
  for (let i = notches.length - 1; i >= 1; i--) {
    if (!flipped[i] || hidden[i]) continue;
    const leftEnd = notches[i].tick - 3 - widths[i];
    for (let j = i - 1; j >= 0; j--) {
      if (hidden[j]) break;
      const rightEnd = flipped[j] ? notches[j].tick - 3 : notches[j].tick + 3 + widths[j];
      if (rightEnd <= leftEnd) break;
      hidden[j] = true;
    }
  }
  notches.forEach((n, i) => apply(n, hidden[i] ? 'unlabeled' : flipped[i] ? 'right' : 'left'));
}

function measureLabel(el: HTMLElement): number {
  const range = document.createRange();
  range.selectNodeContents(el);
  const w = range.getBoundingClientRect().width;
  return w || el.scrollWidth || 0;
}

// --- hover readout -------------------------------------------------------------------------------

/** A line and a time label that follow the pointer over the wave. Returns the detach function. */
export function attachHoverReadout(
  host: HTMLElement,
  scroller: () => { scrollLeft: number; clientWidth: number; scrollWidth: number } | null,
  duration: () => number,
): () => void {
  const line = document.createElement('div');
  line.className = 'velmo-wave-hover-line';
  Object.assign(line.style, {
    position: 'absolute',
    top: '0',
    bottom: '0',
    width: '0',
    borderLeft: '1px solid #E0E0E6',
    zIndex: '4',
    pointerEvents: 'none',
    display: 'none',
  });
  const label = document.createElement('div');
  label.className = 'velmo-wave-hover-label';
  Object.assign(label.style, {
    position: 'absolute',
    top: '1px',
    font: '9px monospace',
    lineHeight: '1',
    color: '#E0E0E6',
    background: 'rgba(20, 20, 24, 0.9)',
    padding: '1px 3px',
    zIndex: '4',
    pointerEvents: 'none',
    display: 'none',
    whiteSpace: 'nowrap',
  });
  host.appendChild(line);
  host.appendChild(label);
  const move = (e: PointerEvent) => {
    const rect = host.getBoundingClientRect();
    const s = scroller();
    const scroll = s?.scrollLeft ?? 0;
    const total = s ? Math.max(s.scrollWidth, rect.width) : rect.width;
    const x = Math.min(total, Math.max(0, e.clientX - rect.left + scroll));
    const d = duration();
    line.style.left = `${x - scroll}px`;
    line.style.display = '';
    label.textContent = formatPreciseTime(total > 0 && d > 0 ? (x / total) * d : 0);
    label.style.display = '';
    const lw = label.offsetWidth;
    const visibleEnd = scroll + (s?.clientWidth ?? rect.width);
    const at = x + lw + 8 > visibleEnd ? x - (lw + 5) : x + 5;
    label.style.left = `${at - scroll}px`;
  };
  const leave = () => {
    line.style.display = 'none';
    label.style.display = 'none';
  };
  host.addEventListener('pointermove', move);
  host.addEventListener('pointerleave', leave);
  return () => {
    host.removeEventListener('pointermove', move);
    host.removeEventListener('pointerleave', leave);
    line.remove();
    label.remove();
  };
}

// --- wheel and pinch -------------------------------------------------------------------------------

/** Ctrl/Meta wheel steps: the deltas add up; a step at most every 60 ms at a sum of 12. */
export function makeWaveWheelZoom(step: (direction: 1 | -1) => void, now: () => number = () => performance.now()) {
  let sum = 0;
  let lastStep = -Infinity;
  return (deltaY: number) => {
    sum += deltaY;
    if (now() - lastStep < 60) return;
    if (sum <= -12) {
      lastStep = now();
      sum = 0;
      step(1);
    } else if (sum >= 12) {
      lastStep = now();
      sum = 0;
      step(-1);
    }
  };
}

export function makeWavePinch(step: (direction: 1 | -1) => void) {
  let ref = 1;
  return {
    start(scale: number) {
      ref = scale || 1;
    },
    change(scale: number) {
      const ratio = scale / ref;
      if (ratio >= 1.09) {
        ref = scale;
        step(1);
      } else if (ratio <= 1 / 1.09) {
        ref = scale;
        step(-1);
      }
    },
  };
}
