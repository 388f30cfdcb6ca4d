import { describe, expect, it } from 'vitest';
import { AuditionTracker, heardThreshold } from './audition';

const file = (id: number, duration_seconds: number) => ({ id, file_path: `/f${id}.wav`, duration_seconds });

function played(duration: number, positions: number[], fast = true) {
  const t = new AuditionTracker();
  const heard: number[] = [];
  t.addHeard = (id) => heard.push(id);
  t.onPlayingChange(true, file(1, duration), fast);
  for (const p of positions) t.onProgress(p);
  return { heard, t };
}

describe('heard rows', () => {
  it.each([
    [1, [0, 0.2, 0.35], true],
    [10, [0, 0.5], false],
    [10, [2, 2.6], true],
    [1, [0, 0.3], false],
  ])('fast preview: a %s s file played through %j is heard: %s', (duration, positions, expected) => {
    expect(played(duration, positions).heard).toEqual(expected ? [1] : []);
  });

  it('without fast preview a file is heard the moment it starts', () => {
    expect(played(10, [], false).heard).toEqual([1]);
  });

  it('thresholds and the idle transport', () => {
    expect(heardThreshold(1)).toBeCloseTo(0.35);
    expect(heardThreshold(10)).toBe(0.6);
    expect(heardThreshold(-1)).toBe(0);
    const { t } = played(1, []);
    expect(t.transportIdle).toBe(false);
    t.onTransportStop();
    expect(t.transportIdle).toBe(true);
  });
});
