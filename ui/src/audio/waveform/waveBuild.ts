// Building the wave: the waveform library's view with its ruler and, when asked for, the regions
// plugin, drawn by the page's own bar renderer from whatever data is shown; and moving its cursor.
import WaveSurfer from 'wavesurfer.js';
import RegionsPlugin from 'wavesurfer.js/dist/plugins/regions.js';
import TimelinePlugin from 'wavesurfer.js/dist/plugins/timeline.js';
import type { WaveData } from '../analysis';
import { createBarRenderer, formatRulerTime, placeholderPeaks, waveLook } from '../waveDraw';

/** Ruler steps for short sounds (the library's own steps start at whole seconds). */
function rulerIntervals(duration: number): { timeInterval?: number; primaryLabelInterval?: number; secondaryLabelInterval?: number } {
  if (duration < 1) return { timeInterval: 0.05, primaryLabelInterval: 0.1, secondaryLabelInterval: 0.1 };
  if (duration < 5) return { timeInterval: 0.1, primaryLabelInterval: 0.5, secondaryLabelInterval: 0.5 };
  return {};
}

export interface WaveBuild {
  /** The source's channel count (two or more draw one lane each). */
  channels: number;
  duration: number;
  /** The placeholder's shape: the shown data's channels and buckets. */
  shape: { channels: number; buckets: number };
  withRegions: boolean;
  interact: boolean;
  shown(): WaveData | undefined;
  normalize(): boolean;
}

export interface BuiltWave {
  ws: WaveSurfer;
  timeline: ReturnType<typeof TimelinePlugin.create>;
  regions: ReturnType<typeof RegionsPlugin.create> | null;
  /** The ruler's element inside the library's shadow root, when it is there. */
  ruler(): HTMLElement | null;
}

export function buildWave(el: HTMLElement, b: WaveBuild): BuiltWave {
  const { channels, duration, shape } = b;
  const split = channels >= 2;
  const lanes = split ? channels : 1;
  const laneHeight = split ? waveLook.splitLaneHeight : waveLook.laneHeight;
  el.style.minHeight = `${waveLook.topSpace + laneHeight * lanes + waveLook.rulerHeight}px`;
  const timeline = TimelinePlugin.create({
    ...rulerIntervals(duration),
    height: waveLook.rulerHeight,
    timeOffset: 0,
    secondaryLabelOpacity: 0.4,
    formatTimeCallback: formatRulerTime,
    style: { color: waveLook.rulerColor, fontSize: waveLook.rulerFontSize, fontFamily: waveLook.rulerFontFamily },
  });
  const regions = b.withRegions ? RegionsPlugin.create() : null;
  const ws = WaveSurfer.create({
    container: el,
    height: laneHeight,
    waveColor: waveLook.waveColor,
    progressColor: waveLook.progressColor,
    cursorColor: waveLook.cursorColor,
    cursorWidth: waveLook.cursorWidth,
    renderFunction: createBarRenderer(b.shown, b.normalize) as unknown as (peaks: Array<Float32Array | number[]>, ctx: CanvasRenderingContext2D) => void,
    normalize: b.normalize(),
    interact: b.interact,
    peaks: placeholderPeaks(shape.channels, shape.buckets),
    duration,
    plugins: regions ? [timeline, regions] : [timeline],
    splitChannels: split
      ? Array.from({ length: channels }, (_, i) => ({ progressColor: i < 2 ? waveLook.splitProgressColor : waveLook.progressColor, height: laneHeight }))
      : undefined,
  });
  ws.setOptions({ autoScroll: false, autoCenter: false });
  const ruler = () => el.querySelector('div')?.shadowRoot?.querySelector<HTMLElement>('[part="timeline"]') ?? null;
  return { ws, timeline, regions, ruler };
}

/**
 * Moves the library's cursor and played part without touching its media element (the library never
 * plays; writing a media position on every display frame is wasted work).
 */
export function drawCursor(ws: WaveSurfer, t: number): void {
  const renderer = (ws as unknown as { renderer?: { renderProgress?(progress: number, playing: boolean): void } }).renderer;
  const d = ws.getDuration();
  if (renderer?.renderProgress && d > 0) renderer.renderProgress(Math.min(1, Math.max(0, t / d)), false);
  else ws.setTime(t);
}
