// Result row density: five presets from largest to smallest rows, stored under `velmo-density`.
import { useCallback, useState } from 'react';
import { readStored, writeStored } from '../util/storage';

export const densities = ['spacious', 'comfortable', 'compact', 'dense', 'ultra'] as const;
export type Density = (typeof densities)[number];
export const DENSITY_KEY = 'velmo-density';
export const defaultDensity: Density = 'compact';

export function parseDensity(value: string | null): Density {
  return (densities as readonly string[]).includes(value ?? '') ? (value as Density) : defaultDensity;
}

/** Moves along the list by `delta` (−1 larger rows, +1 smaller), stopping at the ends. */
export function stepDensityFrom(current: Density, delta: number): Density {
  const i = densities.indexOf(current);
  const next = Math.max(0, Math.min(densities.length - 1, i + delta));
  return densities[next];
}

export function useDensity(): { density: Density; stepDensity: (delta: number) => void } {
  const [density, setDensity] = useState<Density>(() => parseDensity(readStored(DENSITY_KEY)));
  const stepDensity = useCallback((delta: number) => {
    setDensity((prev) => {
      const next = stepDensityFrom(prev, delta);
      if (next !== prev) writeStored(DENSITY_KEY, next);
      return next;
    });
  }, []);
  return { density, stepDensity };
}

export interface WheelZoomConfig {
  threshold: number;
  minIntervalMs: number;
}

export const wheelZoomConfig: WheelZoomConfig = { threshold: 24, minIntervalMs: 150 };

/**
 * Ctrl/Meta + wheel over the results: sums the vertical deltas and steps at most once per 150 ms,
 * −1 when the sum reached −24, +1 when it reached 24. Returns the listener for a non-passive
 * `wheel` subscription.
 */
export function makeWheelZoom(step: (delta: number) => void, now: () => number = () => performance.now()) {
  let sum = 0;
  let lastStep = -Infinity;
  return (e: WheelEvent) => {
    if (!e.ctrlKey && !e.metaKey) return;
    e.preventDefault();
    sum += e.deltaY;
    const t = now();
    if (t - lastStep < wheelZoomConfig.minIntervalMs) return;
    if (sum <= -wheelZoomConfig.threshold) {
      step(-1);
      sum = 0;
      lastStep = t;
    } else if (sum >= wheelZoomConfig.threshold) {
      step(1);
      sum = 0;
      lastStep = t;
    }
  };
}

/** Pinch gestures (gesture events with a scale): ≥ 1.25× the reference steps −1, ≤ 0.8× steps +1. */
export function makePinchZoom(step: (delta: number) => void) {
  let reference = 1;
  return {
    start(e: Event & { scale?: number }) {
      e.preventDefault();
      reference = typeof e.scale === 'number' && e.scale > 0 ? e.scale : 1;
    },
    change(e: Event & { scale?: number }) {
      e.preventDefault();
      const scale = typeof e.scale === 'number' ? e.scale : reference;
      if (scale >= reference * 1.25) {
        step(-1);
        reference = scale;
      } else if (scale <= reference * 0.8) {
        step(1);
        reference = scale;
      }
    },
    end(e: Event) {
      e.preventDefault();
    },
  };
}
