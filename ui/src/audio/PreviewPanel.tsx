// The preview panel along the bottom of the window: transport, volume, speed and pitch, loop, the
// waveform with zoom and normalise, the selection's times and the favourite, copy and insert buttons.
// It owns the playback settings and their storage, keeps the selection rendered for drag-out and holds
// the engine back after a session restore until the user acts.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ArrowSquareOut, Check, Copy, Pause, Play, Repeat, SpeakerHigh, SpeakerSlash, Square, Star, X } from '@phosphor-icons/react';
import type { AppShared, ResultRow, SlotProps } from '../app/slots';
import { useRecoverySections } from '../recovery/sessionRecovery';
import { writeStored } from '../util/storage';
import { isFavorite } from '../favourites/model';
import { createCopyInsertController, copyPathsToClipboard, copyResultFile, type CopyStatus } from '../transfer/gestures';
import { prefetchRegion, regionFileExists, regionRenderKey, regionRenderRunning, cachedRegionPath, renderRegionCached } from '../transfer/regionCache';
import type { DetailState } from './analysis';
import { unsupportedNotice } from './nativeClient';
import { usePreviewSources } from './previewContext';
import {
  clockText,
  enginePitch,
  multiplierText,
  neutral,
  parseTypedPitch,
  parseTypedRate,
  roundPitch,
  selectionTimeText,
  SLIDER_RATE_MAX,
  SLIDER_RATE_MIN,
  stepRate,
  stepVolume,
  storedNormalize,
  storedPitch,
  storedPreservePitch,
  storedRate,
  windowTimeText,
} from './previewSettings';
import type { ZoomReport } from './waveDraw';
import { WaveformView, type Selection, type WaveformViewHandle } from './WaveformView';
import { useKeyStores } from './preview/keyStores';
import { formatPlayhead, PositionStore, PositionText } from './preview/positionReadout';
import { lastSegment, UNAVAILABLE_TEXTS, type Reason } from './preview/texts';
import { fill, useResetOrEdit, ValueEditor } from './preview/valueControls';
import { previewConfig } from './preview/config';

export { previewConfig };

const initialZoom: ZoomReport = { stage: 0, multiplier: 1, canZoomIn: true, canZoomOut: false };

export function PreviewPanelSlot({ app }: SlotProps) {
  const file = app.selectedFile;
  if (!file) return null;
  return <PreviewPanel app={app} file={file} />;
}

function PreviewPanel({ app, file }: { app: AppShared; file: ResultRow }) {
  const appRef = useRef(app);
  appRef.current = app;
  const sources = usePreviewSources();
  const sourcesRef = useRef(sources);
  sourcesRef.current = sources;
  const fileId = file.id;
  const restoredSelection = app.restoredSelection === fileId;
  const restorePreview = app.restorePreview && app.restorePreview.fileId === fileId ? app.restorePreview : null;
  const peekFile = app.peekFile && app.peekFile.id !== fileId ? app.peekFile : null;
  const duration0 = Number(file.duration_seconds ?? 0);

  // Playback settings.
  const [volume, setVolumeState] = useState(() => restorePreview?.volume ?? 0.8);
  const [rate, setRateState] = useState(storedRate);
  const [pitch, setPitchState] = useState(storedPitch);
  const [preservePitch, setPreservePitchState] = useState(storedPreservePitch);
  const [loopRegion, setLoopRegion] = useState(() => restorePreview?.loopRegion === true);
  const [loopFile, setLoopFile] = useState(() => restorePreview?.loopFile === true);
  const [normalize, setNormalize] = useState(storedNormalize);
  const settings = useRef({ volume, rate, pitch, preservePitch });
  settings.current = { volume, rate, pitch, preservePitch };
  const stores = useKeyStores();

  // Other state.
  const [playing, setPlayingState] = useState(false);
  const [positionStore] = useState(() => new PositionStore());
  const setPosition = positionStore.set.bind(positionStore);
  const [duration, setDuration] = useState(duration0);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [rendered, setRendered] = useState<{ key: string; path: string } | null>(null);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [unavailable, setUnavailable] = useState<{ fileId: number; reason: Reason } | null>(null);
  // Retries belong to the file they were made for: a new file starts at view 0 in its first render,
  // so its view mounts once.
  const [retry, setRetry] = useState<{ fileId: number; view: number; play: boolean }>({ fileId, view: 0, play: false });
  const viewKey = retry.fileId === fileId ? retry.view : 0;
  const playAfterRetry = retry.fileId === fileId && retry.play;
  const [zoom, setZoom] = useState<ZoomReport>(initialZoom);
  const [viewWindow, setViewWindow] = useState<{ start: number; end: number } | null>(null);
  const [detail, setDetail] = useState<DetailState | null>(null);
  const [hold, setHold] = useState<{ engine: number | null; source: number | null }>({ engine: null, source: null });
  const [editing, setEditing] = useState<'rate' | 'pitch' | null>(null);
  const viewRef = useRef<WaveformViewHandle>(null);
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const renderRequest = useRef(0);
  const checkPending = useRef<string | null>(null);

  const engineHeld = restoredSelection && hold.engine !== fileId;
  const sourceHeld = restoredSelection && hold.source !== fileId;
  const releaseBoth = useCallback(() => setHold({ engine: fileId, source: fileId }), [fileId]);

  // Opening the panel takes height from the results: keep the selected row in view once it is laid out.
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const row = document.querySelector<HTMLElement>(`.velmo-result-row[data-file-id="${fileId}"]`);
      row?.scrollIntoView({ block: 'nearest' });
    });
    return () => cancelAnimationFrame(frame);
    // Only when the panel opens; a later selection is the list's to scroll.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A new file resets what belongs to the file.
  const lastFile = useRef(fileId);
  useEffect(() => {
    if (lastFile.current === fileId) return;
    lastFile.current = fileId;
    setUnavailable(null);
    setPosition(0);
    setDuration(duration0);
    setSelection(null);
    setRendered(null);
    setZoom(initialZoom);
    setViewWindow(null);
    setDetail(null);
  }, [fileId, duration0]);

  // --- setting operations ---------------------------------------------------------------------
  const applyVolume = useCallback((v: number, store: 'now' | 'later') => {
    setVolumeState(v);
    viewRef.current?.setVolume(v);
    if (store === 'now') writeStored('velmo-volume', String(v));
    else stores.later('velmo-volume', String(v));
  }, [stores]);
  const applyRate = useCallback((r: number, store: 'now' | 'later') => {
    setRateState(r);
    viewRef.current?.setPlaybackRate(r, settings.current.preservePitch);
    if (store === 'now') writeStored('velmo-rate', String(r));
    else stores.later('velmo-rate', String(r));
  }, [stores]);
  const applyPitch = useCallback((p: number, store: 'now' | 'later') => {
    setPitchState(p);
    viewRef.current?.setPitch(enginePitch(settings.current.preservePitch, p));
    if (store === 'now') writeStored('velmo-pitch-shift', String(p));
    else stores.later('velmo-pitch-shift', String(p));
  }, [stores]);
  const togglePreservePitch = useCallback(() => {
    const next = !settings.current.preservePitch;
    setPreservePitchState(next);
    writeStored('velmo-preserve-pitch', String(next));
    viewRef.current?.setPlaybackRate(settings.current.rate, next);
    viewRef.current?.setPitch(enginePitch(next, settings.current.pitch));
  }, []);
  const resetPitchRate = useCallback(() => {
    stores.cancel('velmo-rate');
    stores.cancel('velmo-pitch-shift');
    applyRate(1, 'now');
    applyPitch(0, 'now');
  }, [stores, applyRate, applyPitch]);
  const toggleNormalize = useCallback(() => {
    setNormalize((n) => {
      writeStored('velmo-waveform-normalize', String(!n));
      return !n;
    });
  }, []);
  const toggleLoop = useCallback(() => {
    if (selectionRef.current) setLoopRegion((l) => !l);
    else setLoopFile((l) => !l);
  }, []);

  // --- transport --------------------------------------------------------------------------------
  const unavailableRef = useRef(unavailable);
  unavailableRef.current = unavailable;
  const transportStopped = useCallback(() => {
    const start = selectionRef.current?.start ?? 0;
    setPosition(start);
    sourcesRef.current?.audition.onTransportStop();
  }, []);
  const playPause = useCallback(() => {
    if (unavailableRef.current?.fileId === fileId) {
      releaseBoth();
      setUnavailable(null);
      setRetry((r) => ({ fileId, view: (r.fileId === fileId ? r.view : 0) + 1, play: true }));
      return;
    }
    viewRef.current?.playPause();
  }, [fileId, releaseBoth]);
  const stopRef = useRef<() => void>(() => {});
  const stop = useCallback(() => {
    viewRef.current?.stop();
    transportStopped();
  }, [transportStopped]);
  stopRef.current = stop;
  const playingRef = useRef(playing);
  playingRef.current = playing;
  const returnToStart = useCallback(() => {
    viewRef.current?.returnToStart();
    if (!playingRef.current) transportStopped();
  }, [transportStopped]);

  // Copy and insert.
  const [copyStatus, setCopyStatus] = useState<CopyStatus>('idle');
  const [insertStatus, setInsertStatus] = useState<CopyStatus>('idle');
  const transferServed = app.handles.current.transfer.copyFile !== undefined;
  const fileRef = useRef(file);
  fileRef.current = file;
  const controller = useMemo(
    () =>
      createCopyInsertController({
        putSelectionOnClipboard: async (gesture) => {
          const sel = selectionRef.current;
          const f = fileRef.current;
          if (!sel) return copyResultFile(f as never, gesture);
          const s = settings.current;
          const path = await renderRegionCached(
            f.id,
            Math.round(sel.start * 1000),
            Math.round(sel.end * 1000),
            s.rate,
            s.preservePitch,
            s.pitch,
            String(f.file_path ?? ''),
          );
          await copyPathsToClipboard([path], gesture);
        },
        multiCopy: () => appRef.current.handles.current.transfer.multiCopy?.() ?? false,
        multiInsert: () => appRef.current.handles.current.transfer.multiInsert?.() ?? false,
        stopPlayback: () => stopRef.current(),
        setCopyStatus,
        setInsertStatus,
      }),
    [],
  );

  // Operation slots for the key handler.
  useEffect(() => {
    const handles = appRef.current.handles.current;
    handles.preview = {
      ...(transferServed ? { copy: controller.copy, insert: controller.insert } : {}),
      playPause,
      stop,
      returnToStart,
      togglePreservePitch,
      resetPitchRate,
      toggleLoop,
      clearRegion: () => viewRef.current?.clearRegion(),
      zoomWaveIn: () => viewRef.current?.zoomIn(),
      zoomWaveOut: () => viewRef.current?.zoomOut(),
      zoomWaveFit: () => viewRef.current?.zoomFit(),
      toggleWaveNormalize: toggleNormalize,
      adjustVolume: (step) => applyVolume(stepVolume(settings.current.volume, step), 'later'),
      adjustRate: (step) => applyRate(stepRate(settings.current.rate, step), 'later'),
      adjustPitch: (step) => {
        if (!settings.current.preservePitch) return;
        applyPitch(roundPitch(settings.current.pitch + step), 'later');
      },
    };
    return () => {
      if (handles.preview.playPause === playPause) handles.preview = {};
    };
  }, [playPause, stop, returnToStart, togglePreservePitch, resetPitchRate, toggleLoop, toggleNormalize, applyVolume, applyRate, applyPitch, transferServed, controller]);

  // Unmount: pending stores give way to the current values.
  useEffect(
    () => () => {
      stores.cancelAll();
      const s = settings.current;
      writeStored('velmo-volume', String(s.volume));
      writeStored('velmo-rate', String(s.rate));
      writeStored('velmo-pitch-shift', String(s.pitch));
    },
    [stores],
  );

  // Session section.
  const recovery = useRecoverySections();
  const sectionRef = useRef({ fileId, selection, loopRegion, loopFile, volume });
  sectionRef.current = { fileId, selection, loopRegion, loopFile, volume };
  useEffect(
    () =>
      recovery.register('preview', () => {
        const s = sectionRef.current;
        return { fileId: s.fileId, seek: positionStore.get(), region: s.selection, loopRegion: s.loopRegion, loopFile: s.loopFile, volume: s.volume };
      }),
    [recovery],
  );

  // --- the rendered selection -----------------------------------------------------------------
  const filePath = String(file.file_path ?? '');
  useEffect(() => {
    setRendered(null);
    const sel = selection;
    if (!sel || sourceHeld) return;
    const startMs = Math.round(sel.start * 1000);
    const endMs = Math.round(sel.end * 1000);
    if (endMs - startMs < previewConfig.minRenderMs) return;
    const mine = ++renderRequest.current;
    const key = regionRenderKey(fileId, startMs, endMs, rate, preservePitch, pitch);
    const t = setTimeout(() => {
      renderRegionCached(fileId, startMs, endMs, rate, preservePitch, pitch, filePath).then(
        (path) => {
          if (renderRequest.current === mine) setRendered({ key, path });
        },
        () => {},
      );
    }, previewConfig.renderSelectionMs);
    return () => clearTimeout(t);
  }, [selection, fileId, rate, preservePitch, pitch, sourceHeld, refreshCounter, filePath]);

  const renderedRef = useRef(rendered);
  renderedRef.current = rendered;
  const resolveExportedRegionPath = useCallback(
    (startMs: number, endMs: number) => {
      const r = renderedRef.current;
      if (!r || checkPending.current === r.path) return null;
      const s = settings.current;
      return r.key === regionRenderKey(fileId, startMs, endMs, s.rate, s.preservePitch, s.pitch) ? r.path : null;
    },
    [fileId],
  );
  const checkRendered = useCallback(() => {
    const r = renderedRef.current;
    if (!r || checkPending.current === r.path) return;
    checkPending.current = r.path;
    void regionFileExists(r.path).then((exists) => {
      if (checkPending.current === r.path) checkPending.current = null;
      if (!exists && renderedRef.current?.path === r.path) {
        setRendered(null);
        setRefreshCounter((n) => n + 1);
      }
    });
  }, []);
  useEffect(() => {
    window.addEventListener('focus', checkRendered);
    return () => window.removeEventListener('focus', checkRendered);
  }, [checkRendered]);

  // The whole file prepared ahead when the settings are not neutral.
  useEffect(() => {
    if (selection || sourceHeld || playing || neutral(rate, preservePitch, pitch)) return;
    const endMs = Math.max(1, Math.round(duration * 1000));
    const t = setTimeout(() => {
      const key = regionRenderKey(fileId, 0, endMs, rate, preservePitch, pitch);
      if (cachedRegionPath(key) !== undefined || regionRenderRunning()) return;
      prefetchRegion(fileId, 0, endMs, rate, preservePitch, pitch, filePath);
    }, previewConfig.renderAheadMs);
    return () => clearTimeout(t);
  }, [selection, sourceHeld, playing, rate, preservePitch, pitch, duration, fileId, filePath]);

  // --- reports from the view ----------------------------------------------------------------------
  const onPlayChange = useCallback((p: boolean) => {
    setPlayingState(p);
    appRef.current.setPlaying(p);
  }, []);
  const onTimeUpdate = useCallback((t: number) => {
    setPosition(t);
    sourcesRef.current?.audition.onProgress(t);
  }, []);
  const onUnavailable = useCallback(
    (reason: Reason) => {
      setUnavailable({ fileId, reason });
      sourcesRef.current?.registry.markSourceUnavailable(fileId, (file.library_root as string | undefined) ?? null, reason);
    },
    [fileId, file.library_root],
  );
  const onAvailable = useCallback(() => {
    setUnavailable((u) => (u && u.fileId === fileId ? null : u));
    sourcesRef.current?.registry.markSourceAvailable(fileId);
  }, [fileId]);
  // Back at fit (a zoom-out or a rebuilt view), the window readout is the whole file again.
  const onZoom = useCallback((z: ZoomReport) => {
    setZoom(z);
    if (z.stage === 0) setViewWindow(null);
  }, []);
  const onWindow = useCallback((start: number, end: number) => {
    setViewWindow((w) => (w && windowTimeText(w.start) === windowTimeText(start) && windowTimeText(w.end) === windowTimeText(end) ? w : { start, end }));
  }, []);

  const unavailableEntry = sources?.unavailableSources.get(fileId);
  // The overlay needs both: this panel's own mark and the root's record (when the root keeps one).
  const sourceUnavailable = sources ? unavailableEntry !== undefined : true;
  const overlayReason: Reason | null = unavailable?.fileId === fileId && sourceUnavailable ? (unavailableEntry ?? unavailable.reason) : null;
  const favorites = sources?.favorites;
  const favourite = favorites ? isFavorite(file as never, favorites.model) : false;
  const initialSeek = restorePreview?.seek ?? 0;

  const activeLoop = selection ? loopRegion : loopFile;
  const loopTitle = selection
    ? loopRegion
      ? 'Looping selection - click to stop at its end (L)'
      : 'Loop selection (L)'
    : loopFile
      ? 'Looping whole file - click to disable (L)'
      : 'Loop whole file (L)';
  const linked = !preservePitch;
  const name = lastSegment(String((peekFile ?? file).relative_path ?? (peekFile ?? file).file_path ?? ''));
  const shownWindow = viewWindow ?? { start: 0, end: duration };
  const btn = 'flex h-7 w-7 items-center justify-center rounded border border-velmo-border text-velmo-muted hover:text-velmo-text disabled:opacity-40';

  // Hold-preview: the engine plays one source, so while another file is held the main view gives the
  // engine up (it unmounts) and the held file's view loads and plays it. Releasing mounts the main
  // view again where it stood: same position, same selection, playing when it played.
  const peekId = peekFile?.id ?? null;
  const peekReturn = useRef<{ fileId: number; seek: number; play: boolean; region: Selection | null } | null>(null);
  if (peekId !== null && peekReturn.current?.fileId !== fileId) {
    peekReturn.current = { fileId, seek: positionStore.get(), play: playingRef.current, region: selectionRef.current };
  }
  useEffect(() => {
    if (peekId === null) peekReturn.current = null;
  }, [peekId]);
  const onPeekPlayChange = useCallback((p: boolean) => appRef.current.setPlaying(p), []);
  const onPeekProgress = useCallback((t: number) => sourcesRef.current?.audition.onProgress(t), []);

  const rateButton = useResetOrEdit(() => applyRate(1, 'now'), () => setEditing('rate'));
  const pitchButton = useResetOrEdit(() => applyPitch(0, 'now'), () => setEditing('pitch'));

  const viewProps = useMemo(
    () => {
      const back = peekId === null && peekReturn.current?.fileId === fileId ? peekReturn.current : null;
      if (back) return { autoPlay: back.play, deferEngine: engineHeld, initialSeek: back.seek, initialRegion: back.region };
      return {
        autoPlay: (app.autoPlay && !restoredSelection) || playAfterRetry,
        deferEngine: engineHeld,
        initialSeek,
        initialRegion: restorePreview?.region ?? null,
      };
    },
    // Read once per view instance (the view reads these at its start).
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [fileId, viewKey, peekId === null],
  );

  return (
    <section className="velmo-preview flex items-center gap-3 border-t border-velmo-border bg-velmo-surface px-3 py-1.5" aria-label="Preview">
      <div className="flex shrink-0 flex-col items-start gap-1 text-xs">
        <span className="velmo-preview-clock whitespace-nowrap font-mono tabular-nums text-velmo-muted">
          <PositionText store={positionStore} format={clockText} /> / {clockText(duration)}
        </span>
        <div className="flex items-center gap-1.5">
        <button type="button" className={btn} title={playing ? 'Pause (Space)' : 'Play (Space)'} aria-label={playing ? 'Pause' : 'Play'} onClick={playPause}>
          {playing ? <Pause size={14} /> : <Play size={14} />}
        </button>
        <button type="button" className={btn} title="Stop (0)" aria-label="Stop" onClick={stop}>
          <Square size={12} />
        </button>
        <button
          type="button"
          className={`${btn} ${activeLoop ? 'border-velmo-blue text-velmo-blue' : ''}`}
          title={loopTitle}
          aria-label="Loop"
          aria-pressed={activeLoop}
          onClick={toggleLoop}
        >
          <Repeat size={14} />
        </button>
        </div>
        <label className="flex items-center gap-1 text-velmo-muted" title={`Volume: ${Math.round(volume * 100)}%`}>
          {volume === 0 ? <SpeakerSlash size={14} /> : <SpeakerHigh size={14} />}
          <input
            type="range"
            className="velmo-preview-slider w-20"
            style={fill(volume, 0, 1)}
            min={0}
            max={1}
            step={0.01}
            value={volume}
            aria-label="Volume"
            onChange={(e) => applyVolume(Number(e.target.value), 'now')}
          />
        </label>
      </div>

      <div className="flex shrink-0 flex-col gap-1 text-xs">
        <div className="flex items-center gap-1" title={`Speed: ${rate.toFixed(2)}x\nDouble-click to type a value`}>
          <input
            type="range"
            className="velmo-preview-slider w-20"
            style={fill(Math.min(SLIDER_RATE_MAX, Math.max(SLIDER_RATE_MIN, rate)), SLIDER_RATE_MIN, SLIDER_RATE_MAX)}
            min={SLIDER_RATE_MIN}
            max={SLIDER_RATE_MAX}
            step={0.05}
            value={Math.min(SLIDER_RATE_MAX, Math.max(SLIDER_RATE_MIN, rate))}
            aria-label="Speed"
            onChange={(e) => applyRate(Number(e.target.value), 'now')}
          />
          {editing === 'rate' ? (
            <ValueEditor
              initial={rate.toFixed(2)}
              label="Speed value"
              onDone={(text) => {
                setEditing(null);
                if (text === null) return;
                const r = parseTypedRate(text);
                if (r !== null) applyRate(r, 'now');
              }}
            />
          ) : (
            <button
              type="button"
              className={`velmo-rate-button w-12 rounded px-1 font-mono ${rate === 1 ? 'text-velmo-muted' : 'text-velmo-blue'}`}
              title="Click to reset, double-click to edit"
              {...rateButton}
            >
              {rate.toFixed(2)}x
            </button>
          )}
        </div>
        <div
          className={`flex items-center gap-1 ${linked ? 'opacity-50' : ''}`}
          title={
            linked
              ? 'Pitch is linked to rate (tape-speed). Turn off “Link pitch & rate” to set pitch independently.'
              : `Pitch: ${pitch > 0 ? '+' : ''}${pitch.toFixed(2)} semitones\nDouble-click to type a value`
          }
        >
          <input
            type="range"
            className="velmo-preview-slider w-20"
            style={fill(pitch, -12, 12)}
            min={-12}
            max={12}
            step={0.01}
            value={pitch}
            disabled={linked}
            aria-label="Pitch"
            onChange={(e) => applyPitch(roundPitch(Number(e.target.value)), 'now')}
          />
          {editing === 'pitch' ? (
            <ValueEditor
              initial={String(pitch)}
              label="Pitch value"
              onDone={(text) => {
                setEditing(null);
                if (text === null) return;
                const p = parseTypedPitch(text);
                if (p !== null) applyPitch(p, 'now');
              }}
            />
          ) : (
            <button
              type="button"
              className={`velmo-pitch-button w-12 rounded px-1 font-mono ${pitch === 0 ? 'text-velmo-muted' : 'text-velmo-blue'}`}
              title="Click to reset, double-click to edit"
              disabled={linked}
              {...pitchButton}
            >
              {pitch > 0 ? '+' : ''}
              {pitch.toFixed(2)}
            </button>
          )}
        </div>
        <label
          className="flex items-center gap-1"
          title="When on, pitch and rate move together (tape-speed) and the pitch slider is disabled. When off, rate keeps pitch and the pitch slider shifts pitch independently."
        >
          <input type="checkbox" className="velmo-checkbox" checked={linked} onChange={togglePreservePitch} />
          Link pitch &amp; rate
        </label>
      </div>

      <div className="min-w-0 flex-1">
        <div className="velmo-preview-header mb-0.5 flex items-center justify-between gap-2 whitespace-nowrap text-[11px] text-velmo-muted">
          <span className="velmo-preview-name min-w-0 truncate text-velmo-text">{name}</span>
          {peekFile ? (
            <span className="velmo-peek-badge shrink-0 rounded bg-velmo-bg px-1.5">Previewing - release to return</span>
          ) : (
            <div className="flex shrink-0 items-center gap-1.5" title="Zoom waveform — also pinch or Ctrl/⌘+scroll over it">
              {detail?.kind === 'unavailable' && (
                <span
                  className="velmo-coarse rounded bg-velmo-bg px-1"
                  title={`Waveform detail unavailable - ${detail.reason || 'it did not load'}. The coarse overview peaks are shown.`}
                >
                  coarse
                </span>
              )}
              <span>
                {Number(file.sample_rate ?? 0) / 1000}kHz · {String(file.channels ?? '')}ch
              </span>
              <span className={zoom.stage === 0 ? 'text-velmo-muted' : 'text-velmo-text'} title="Visible section (start – end of the current view)">
                {windowTimeText(shownWindow.start)} – {windowTimeText(shownWindow.end)}
              </span>
              <button
                type="button"
                className={`rounded px-1 ${normalize ? 'bg-velmo-bg text-velmo-blue' : ''}`}
                aria-pressed={normalize}
                title={
                  normalize
                    ? 'Normalized waveform height - each channel drawn at full height regardless of level (N)'
                    : 'True amplitude - a quiet file draws short. Click to normalize the drawing (N)'
                }
                onClick={toggleNormalize}
              >
                norm
              </button>
              <button type="button" className="rounded px-1 disabled:opacity-40" title="Zoom out (-)" disabled={!zoom.canZoomOut} onClick={() => viewRef.current?.zoomOut()}>
                −
              </button>
              <button type="button" className="rounded px-1 disabled:opacity-40" title="Reset zoom to fit (Z)" disabled={zoom.stage === 0} onClick={() => viewRef.current?.zoomFit()}>
                {zoom.stage === 0 ? 'fit' : `${multiplierText(zoom.multiplier)}×`}
              </button>
              <button type="button" className="rounded px-1 disabled:opacity-40" title="Zoom in (+)" disabled={!zoom.canZoomIn} onClick={() => viewRef.current?.zoomIn()}>
                +
              </button>
            </div>
          )}
        </div>
        <div className="relative">
          {!peekFile && (
            <WaveformView
              key={`${fileId}:${viewKey}`}
              ref={viewRef}
              fileId={fileId}
              autoPlay={viewProps.autoPlay}
              deferEngine={viewProps.deferEngine}
              onEngineHoldRelease={releaseBoth}
              initialSeek={viewProps.initialSeek}
              initialRegion={viewProps.initialRegion}
              initialVolume={volume}
              initialRate={rate}
              initialPreservePitch={preservePitch}
              initialPitch={enginePitch(preservePitch, pitch)}
              initialDuration={duration0}
              enableRegions={!peekFile}
              loopRegion={loopRegion}
              loopFile={loopFile}
              normalizeWave={normalize}
              onReady={(d) => setDuration(d)}
              onPlayChange={onPlayChange}
              onTimeUpdate={onTimeUpdate}
              onFinish={transportStopped}
              onRegionChange={setSelection}
              onRegionCreated={() => setLoopRegion(false)}
              onUnavailable={onUnavailable}
              onAvailable={onAvailable}
              onPlaybackUnsupported={(kind) => appRef.current.notify(unsupportedNotice(kind), false)}
              onZoomChange={onZoom}
              onViewWindowChange={onWindow}
              onDetailChange={setDetail}
              resolveExportedRegionPath={resolveExportedRegionPath}
              onRegionDragIntent={checkRendered}
              onRegionDragUnavailable={() => {
                if (sourceHeld) setHold((h) => ({ ...h, source: fileId }));
                appRef.current.notify('That selection is not ready to drag yet - try again in a moment', false);
              }}
            />
          )}
          {overlayReason && !peekFile && (
            <div className="velmo-unavailable absolute inset-0 flex items-center justify-center bg-velmo-surface/90 px-4 text-center text-xs" role="status">
              <p>
                <span className="font-semibold text-velmo-orange">{UNAVAILABLE_TEXTS[overlayReason].lead}</span>
                {UNAVAILABLE_TEXTS[overlayReason].body}
              </p>
            </div>
          )}
          {peekFile && (
            <WaveformView
                key={`peek:${peekFile.id}`}
                fileId={peekFile.id}
                autoPlay
                initialVolume={volume}
                initialRate={1}
                initialPreservePitch
                initialPitch={0}
                initialDuration={Number(peekFile.duration_seconds ?? 0)}
                normalizeWave={normalize}
                onPlayChange={onPeekPlayChange}
                onTimeUpdate={onPeekProgress}
                onUnavailable={(reason) =>
                  sourcesRef.current?.registry.markSourceUnavailable(peekFile.id, (peekFile.library_root as string | undefined) ?? null, reason)
                }
                onAvailable={() => sourcesRef.current?.registry.markSourceAvailable(peekFile.id)}
                onPlaybackUnsupported={(kind) => appRef.current.notify(unsupportedNotice(kind), false)}
              />
          )}
        </div>
        <div className="mt-0.5 flex items-center justify-between text-[11px] text-velmo-muted">
          {selection ? (
            <span className="flex items-center gap-1">
              <span className="text-velmo-orange">
                {selectionTimeText(selection.start)} – {selectionTimeText(selection.end)}
              </span>
              <span>{selectionTimeText(selection.end - selection.start)}</span>
              <button type="button" className="rounded px-0.5 hover:text-velmo-text" title="Clear selection (Delete)" aria-label="Clear selection" onClick={() => viewRef.current?.clearRegion()}>
                <X size={10} />
              </button>
            </span>
          ) : (
            <span />
          )}
          {!peekFile && (
            <span className="velmo-playhead font-mono tabular-nums" title="Playhead position">
              <PositionText store={positionStore} format={formatPlayhead} />
            </span>
          )}
        </div>
      </div>

      <div className="flex shrink-0 flex-col items-center gap-1">
        {favorites && (
          <button
            type="button"
            className={`${btn} ${favourite ? 'text-velmo-orange' : ''}`}
            title={favourite ? 'Remove from Favorites (F)' : 'Add to Favorites (F)'}
            aria-label={favourite ? 'Remove from Favorites' : 'Add to Favorites'}
            onClick={() => void favorites.toggleFileFavorite(file as never)}
          >
            <Star size={14} weight={favourite ? 'fill' : 'regular'} />
          </button>
        )}
        <button
          type="button"
          className={btn}
          title={selection ? 'Copy region to clipboard' : 'Copy file to clipboard'}
          aria-label={selection ? 'Copy region to clipboard' : 'Copy file to clipboard'}
          disabled={!transferServed || copyStatus !== 'idle'}
          onClick={() => void controller.copy()}
        >
          {copyStatus === 'done' ? <Check size={14} className="text-green-500" /> : <Copy size={14} />}
        </button>
        <button
          type="button"
          className={btn}
          title={selection ? 'Insert region into focused DAW' : 'Insert into focused DAW'}
          aria-label={selection ? 'Insert region into focused DAW' : 'Insert into focused DAW'}
          disabled={!transferServed || insertStatus !== 'idle'}
          onClick={() => void controller.insert()}
        >
          {insertStatus === 'done' ? <Check size={14} className="text-green-500" /> : <ArrowSquareOut size={14} />}
        </button>
      </div>
    </section>
  );
}
