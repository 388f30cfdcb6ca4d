import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialPreviewModel, initialZoom, reduce, type Action, type Effect, type PreviewModel } from './previewModel';
import { createPreviewStore, type PreviewEnv } from './previewStore';
import { previewConfig } from './config';

const FILE = 7;

function model(over: Partial<PreviewModel> = {}): PreviewModel {
  const base = initialPreviewModel({
    fileId: FILE,
    duration: 2,
    volume: 0.8,
    rate: 1,
    pitch: 0,
    preservePitch: true,
    loopRegion: false,
    loopFile: false,
    normalize: false,
  });
  return { ...base, ...over };
}

const sel = { start: 0.5, end: 1.25 };

describe('preview model transitions', () => {
  const cases: Array<{ name: string; from: Partial<PreviewModel>; action: Action; to: Partial<PreviewModel>; effects: Effect[] }> = [
    {
      name: 'play on the unavailable file retries it in a new view, releases both holds and plays once loaded',
      from: { unavailable: { fileId: FILE, reason: 'unreachable' }, retry: { fileId: FILE, view: 2, play: false } },
      action: { type: 'playPause', fileId: FILE },
      to: { unavailable: null, retry: { fileId: FILE, view: 3, play: true }, hold: { engine: FILE, source: FILE } },
      effects: [],
    },
    {
      name: "a retry of another file's view count starts that file at view 1",
      from: { unavailable: { fileId: FILE, reason: 'missing' }, retry: { fileId: 99, view: 4, play: false } },
      action: { type: 'playPause', fileId: FILE },
      to: { unavailable: null, retry: { fileId: FILE, view: 1, play: true }, hold: { engine: FILE, source: FILE } },
      effects: [],
    },
    {
      name: "play with another file's unavailable mark goes to the view",
      from: { unavailable: { fileId: 99, reason: 'unreachable' } },
      action: { type: 'playPause', fileId: FILE },
      to: { unavailable: { fileId: 99, reason: 'unreachable' } },
      effects: [{ type: 'view', command: { op: 'playPause' } }],
    },
    {
      name: 'stop stops the view, then the playhead goes to the selection start',
      from: { selection: sel },
      action: { type: 'stop' },
      to: {},
      effects: [{ type: 'view', command: { op: 'stop' } }, { type: 'transportStopped', seconds: 0.5 }],
    },
    {
      name: 'return to start while playing leaves the playhead to the view',
      from: { playing: true },
      action: { type: 'returnToStart' },
      to: {},
      effects: [{ type: 'view', command: { op: 'returnToStart' } }],
    },
    {
      name: 'return to start while stopped puts the playhead at the start',
      from: { playing: false },
      action: { type: 'returnToStart' },
      to: {},
      effects: [{ type: 'view', command: { op: 'returnToStart' } }, { type: 'transportStopped', seconds: 0 }],
    },
    {
      name: 'loop with a selection loops the selection',
      from: { selection: sel, loopFile: true },
      action: { type: 'toggleLoop' },
      to: { loopRegion: true, loopFile: true },
      effects: [],
    },
    {
      name: 'loop without a selection loops the file',
      from: { loopRegion: true },
      action: { type: 'toggleLoop' },
      to: { loopRegion: true, loopFile: true },
      effects: [],
    },
    {
      name: 'a pitch step while pitch is linked to rate does nothing',
      from: { preservePitch: false, pitch: 3 },
      action: { type: 'stepPitch', step: 1 },
      to: { pitch: 3 },
      effects: [],
    },
    {
      name: 'a pitch step is rounded, sent and stored once the keys settle',
      from: { pitch: 11.995 },
      action: { type: 'stepPitch', step: 1 },
      to: { pitch: 12 },
      effects: [
        { type: 'view', command: { op: 'setPitch', semitones: 12 } },
        { type: 'store', key: 'velmo-pitch-shift', value: '12', when: 'later' },
      ],
    },
    {
      name: 'a pitch set while linked is kept, and the engine hears none',
      from: { preservePitch: false },
      action: { type: 'setPitch', pitch: 5, store: 'now' },
      to: { pitch: 5 },
      effects: [
        { type: 'view', command: { op: 'setPitch', semitones: 0 } },
        { type: 'store', key: 'velmo-pitch-shift', value: '5', when: 'now' },
      ],
    },
    {
      name: 'a volume step stays within 0..1',
      from: { volume: 0.97 },
      action: { type: 'stepVolume', step: 0.05 },
      to: { volume: 1 },
      effects: [
        { type: 'view', command: { op: 'setVolume', volume: 1 } },
        { type: 'store', key: 'velmo-volume', value: '1', when: 'later' },
      ],
    },
    {
      name: 'unlinking pitch resends the rate and the kept pitch',
      from: { preservePitch: false, rate: 1.5, pitch: -2 },
      action: { type: 'togglePreservePitch' },
      to: { preservePitch: true },
      effects: [
        { type: 'store', key: 'velmo-preserve-pitch', value: 'true', when: 'now' },
        { type: 'view', command: { op: 'setPlaybackRate', rate: 1.5, preservePitch: true } },
        { type: 'view', command: { op: 'setPitch', semitones: -2 } },
      ],
    },
    {
      name: 'reset drops pending key stores and stores speed 1 and pitch 0 at once',
      from: { rate: 2, pitch: 4 },
      action: { type: 'resetPitchRate' },
      to: { rate: 1, pitch: 0 },
      effects: [
        { type: 'cancelStore', key: 'velmo-rate' },
        { type: 'cancelStore', key: 'velmo-pitch-shift' },
        { type: 'view', command: { op: 'setPlaybackRate', rate: 1, preservePitch: true } },
        { type: 'store', key: 'velmo-rate', value: '1', when: 'now' },
        { type: 'view', command: { op: 'setPitch', semitones: 0 } },
        { type: 'store', key: 'velmo-pitch-shift', value: '0', when: 'now' },
      ],
    },
    {
      name: 'normalise is stored with its new value',
      from: { normalize: false },
      action: { type: 'toggleNormalize' },
      to: { normalize: true },
      effects: [{ type: 'store', key: 'velmo-waveform-normalize', value: 'true', when: 'now' }],
    },
    {
      name: "a new file drops the old file's selection, render, zoom, window, detail and mark, and keeps settings and holds",
      from: {
        volume: 0.3,
        rate: 2,
        playing: true,
        hold: { engine: FILE, source: null },
        duration: 9,
        selection: sel,
        rendered: { key: 'k', path: '/r.wav' },
        zoom: { stage: 2, multiplier: 4, canZoomIn: true, canZoomOut: true },
        viewWindow: { start: 1, end: 2 },
        detail: { kind: 'unavailable', reason: 'x' } as PreviewModel['detail'],
        unavailable: { fileId: FILE, reason: 'missing' },
      },
      action: { type: 'fileChanged', duration: 3 },
      to: {
        volume: 0.3,
        rate: 2,
        playing: true,
        hold: { engine: FILE, source: null },
        duration: 3,
        selection: null,
        rendered: null,
        zoom: initialZoom,
        viewWindow: null,
        detail: null,
        unavailable: null,
      },
      effects: [{ type: 'position', seconds: 0 }],
    },
    {
      name: 'back at fit the window readout is the whole file again',
      from: { viewWindow: { start: 1, end: 2 } },
      action: { type: 'zoomChanged', zoom: initialZoom },
      to: { viewWindow: null, zoom: initialZoom },
      effects: [],
    },
    {
      name: 'a rendered file that went missing is rendered again',
      from: { rendered: { key: 'k', path: '/r.wav' }, renderGeneration: 4 },
      action: { type: 'renderedGone', path: '/r.wav' },
      to: { rendered: null, renderGeneration: 5 },
      effects: [],
    },
    {
      name: 'a missing file of an older render leaves the newer render alone',
      from: { rendered: { key: 'k2', path: '/new.wav' }, renderGeneration: 4 },
      action: { type: 'renderedGone', path: '/old.wav' },
      to: { rendered: { key: 'k2', path: '/new.wav' }, renderGeneration: 4 },
      effects: [],
    },
    {
      name: "an available report clears this file's mark and tells the registry",
      from: { unavailable: { fileId: FILE, reason: 'unreachable' } },
      action: { type: 'available', fileId: FILE },
      to: { unavailable: null },
      effects: [{ type: 'markAvailable', fileId: FILE }],
    },
    {
      name: "an available report of another file keeps this file's mark",
      from: { unavailable: { fileId: FILE, reason: 'unreachable' } },
      action: { type: 'available', fileId: 99 },
      to: { unavailable: { fileId: FILE, reason: 'unreachable' } },
      effects: [{ type: 'markAvailable', fileId: 99 }],
    },
    {
      name: 'an unavailable report marks the file here and in the registry',
      from: {},
      action: { type: 'unavailable', fileId: FILE, reason: 'missing', libraryRoot: '/lib' },
      to: { unavailable: { fileId: FILE, reason: 'missing' } },
      effects: [{ type: 'markUnavailable', fileId: FILE, libraryRoot: '/lib', reason: 'missing' }],
    },
    {
      name: 'a drawn selection starts with its loop off',
      from: { loopRegion: true },
      action: { type: 'regionCreated' },
      to: { loopRegion: false },
      effects: [],
    },
  ];

  it.each(cases)('$name', ({ from, action, to, effects }) => {
    const start = model(from);
    const out = reduce(start, action);
    expect(out.state).toEqual({ ...start, ...to });
    expect(out.effects).toEqual(effects);
  });

  it('keeps the same state when a window move does not change the readout (no re-render per scroll frame)', () => {
    const start = model({ viewWindow: { start: 1.0001, end: 2.0001 } });
    expect(reduce(start, { type: 'windowChanged', start: 1.0002, end: 2.0002 }).state).toBe(start);
    expect(reduce(start, { type: 'windowChanged', start: 1.5, end: 2.5 }).state.viewWindow).toEqual({ start: 1.5, end: 2.5 });
  });
});

describe('preview store', () => {
  let env: PreviewEnv & { commands: string[] };
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    const commands: string[] = [];
    env = {
      commands,
      view: () => ({
        playPause: () => commands.push('playPause'),
        returnToStart: () => commands.push('returnToStart'),
        stop: () => commands.push('stop'),
        clearRegion: () => commands.push('clearRegion'),
        setVolume: (v) => commands.push(`volume ${v}`),
        setPlaybackRate: (r, p) => commands.push(`rate ${r} ${p}`),
        setPitch: (s) => commands.push(`pitch ${s}`),
        zoomIn: () => {},
        zoomOut: () => {},
        zoomFit: () => {},
      }),
      sources: () => null,
      setPlaying: vi.fn(),
    };
  });
  afterEach(() => vi.useRealTimers());

  it('stores repeated key steps once they settle, and a reset drops the pending ones', () => {
    const store = createPreviewStore(model(), () => env);
    store.dispatch({ type: 'stepRate', step: 0.1 });
    store.dispatch({ type: 'stepRate', step: 0.1 });
    vi.advanceTimersByTime(previewConfig.keyStoreMs - 1);
    expect(localStorage.getItem('velmo-rate')).toBeNull();
    vi.advanceTimersByTime(1);
    expect(localStorage.getItem('velmo-rate')).toBe('1.2');
    expect(env.commands).toEqual(['rate 1.1 true', 'rate 1.2 true']);

    store.dispatch({ type: 'stepPitch', step: 1 });
    store.dispatch({ type: 'resetPitchRate' });
    vi.advanceTimersByTime(previewConfig.keyStoreMs * 2);
    expect(localStorage.getItem('velmo-pitch-shift')).toBe('0');
    expect(localStorage.getItem('velmo-rate')).toBe('1');
  });

  it('writes the current values when the panel goes, over any pending step', () => {
    const store = createPreviewStore(model(), () => env);
    store.dispatch({ type: 'stepVolume', step: -0.1 });
    store.dispatch({ type: 'setPitch', pitch: 3, store: 'later' });
    store.dispose();
    expect([localStorage.getItem('velmo-volume'), localStorage.getItem('velmo-pitch-shift'), localStorage.getItem('velmo-rate')]).toEqual(['0.7', '3', '1']);
    localStorage.clear();
    vi.advanceTimersByTime(previewConfig.keyStoreMs * 2);
    expect(localStorage.getItem('velmo-volume')).toBeNull();
  });

  it('tells subscribers only of real changes, and moves the playhead to the selection start on stop', () => {
    const store = createPreviewStore(model({ selection: sel }), () => env);
    const heard = vi.fn();
    store.subscribe(heard);
    store.dispatch({ type: 'renderCleared' });
    expect(heard).not.toHaveBeenCalled();
    store.position.set(1.9);
    store.dispatch({ type: 'stop' });
    expect(env.commands).toEqual(['stop']);
    expect(store.position.get()).toBe(0.5);
    store.dispatch({ type: 'playChanged', playing: true });
    expect(heard).toHaveBeenCalledTimes(1);
    expect(env.setPlaying).toHaveBeenCalledWith(true);
  });
});
