import { describe, expect, it } from 'vitest';
import { fileDropPoint, pickAudioPath, pointInRect } from './fileDrop';

describe('file drop', () => {
  it.each([
    [{ type: 'drop', paths: ['/a/notes.txt', '/a/Kick.AIFF', '/a/b.wav'] }, '/a/Kick.AIFF'],
    [{ paths: ['/a/x.opus'] }, '/a/x.opus'],
    [{ type: 'over', paths: ['/a/b.wav'] }, null],
    [{ type: 'drop', paths: ['/a/wav', '/a.wav/readme'] }, null],
    [{ type: 'drop', paths: 'not a list' }, null],
    [null, null],
  ])('pickAudioPath(%j) is %j', (payload, expected) => expect(pickAudioPath(payload)).toBe(expected));

  it.each([
    [2, { x: 50, y: 25 }],
    [0, { x: 100, y: 50 }],
    [Number.NaN, { x: 100, y: 50 }],
    [-1, { x: 100, y: 50 }],
  ])('divides the physical position by the pixel ratio %s', (dpr, point) => {
    expect(fileDropPoint({ position: { x: 100, y: 50 } }, dpr)).toEqual(point);
  });

  it('has no point without a position, and counts the edges as inside', () => {
    expect(fileDropPoint({ paths: [] }, 1)).toBeNull();
    const r = { left: 10, top: 10, right: 20, bottom: 20 };
    expect([pointInRect({ x: 10, y: 20 }, r), pointInRect({ x: 20.01, y: 15 }, r)]).toEqual([true, false]);
  });
});
