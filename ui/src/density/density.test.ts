import { describe, expect, it, vi } from 'vitest';
import { makeWheelZoom, parseDensity, stepDensityFrom } from './density';

describe('density', () => {
  it.each([
    ['dense', 'dense'],
    ['huge', 'compact'],
    [null, 'compact'],
  ])('a stored %j gives %s', (stored, expected) => expect(parseDensity(stored)).toBe(expected));

  it.each([
    ['spacious', -1, 'spacious'],
    ['spacious', 1, 'comfortable'],
    ['ultra', 1, 'ultra'],
    ['compact', -1, 'comfortable'],
  ] as const)('%s stepped by %d is %s', (from, delta, to) => expect(stepDensityFrom(from, delta)).toBe(to));
});

describe('ctrl + wheel', () => {
  const wheel = (deltaY: number, ctrlKey = true) =>
    Object.assign(new Event('wheel', { cancelable: true }), { deltaY, ctrlKey, metaKey: false }) as unknown as WheelEvent;

  it('steps once after three events of 10, and not without the modifier', () => {
    const step = vi.fn();
    let t = 1000;
    const onWheel = makeWheelZoom(step, () => t);
    onWheel(wheel(10, false));
    onWheel(wheel(10));
    onWheel(wheel(10));
    expect(step).not.toHaveBeenCalled();
    const third = wheel(10);
    onWheel(third);
    expect(step).toHaveBeenCalledWith(1);
    expect(step).toHaveBeenCalledTimes(1);
    expect(third.defaultPrevented).toBe(true);
    t += 10;
  });

  it('steps at most once every 150 ms in a fast spin', () => {
    const step = vi.fn();
    let t = 0;
    const onWheel = makeWheelZoom(step, () => t);
    for (let i = 0; i < 30; i++) {
      onWheel(wheel(-100));
      t += 10; // 300 ms in all
    }
    expect(step.mock.calls.every(([d]) => d === -1)).toBe(true);
    expect(step).toHaveBeenCalledTimes(2);
  });
});
