// The preview panel along the bottom of the window: transport, volume, speed and pitch, loop, the
// waveform with zoom and normalise, the selection's times and the favourite, copy and insert buttons.
// Its state lives in a store (preview/previewModel.ts, preview/previewStore.ts) that each column
// reads what it shows from; this file mounts the views, holds the engine back after a session
// restore until the user acts, and keeps the main view's place across a hold-preview.
import { useEffect, useMemo, useRef, useState } from 'react';
import { usePageCommands } from '../app/pageCommands';
import { useNotify } from '../app/Toast';
import { useSelectionPart, type SelectionPart } from '../app/useSelection';
import { useTransferPart } from '../transfer/useTransfers';
import type { ResultRow } from '../results/row';
import { useRecoverySections } from '../recovery/sessionRecovery';
import { createCopyInsertController, copyPathsToClipboard, copyResultFile, useTransferGestures } from '../transfer/gestures';
import { useRegionCache } from '../transfer/regionCache';
import type { DetailState } from './analysis';
import { unsupportedNotice } from './nativeClient';
import { usePreviewSources } from './previewContext';
import { enginePitch, storedNormalize, storedPitch, storedPreservePitch, storedRate } from './previewSettings';
import type { ZoomReport } from './waveDraw';
import { WaveformView, type Selection, type WaveformViewHandle } from './WaveformView';
import { createPreviewCommands } from './preview/commands';
import { previewConfig } from './preview/config';
import { initialPreviewModel } from './preview/previewModel';
import { createPreviewStore, usePreview } from './preview/previewStore';
import { useRenderedSelection } from './preview/renderedSelection';
import { SelectionFooter } from './preview/SelectionFooter';
import { SpeedPitchControls } from './preview/SpeedPitchControls';
import { UNAVAILABLE_TEXTS, type Reason } from './preview/texts';
import { TransferButtons } from './preview/TransferButtons';
import { TransportControls } from './preview/TransportControls';
import { WaveHeader } from './preview/WaveHeader';

export { previewConfig };

export function PreviewPanelSlot() {
  const selection = useSelectionPart();
  const file = selection.selectedFile;
  if (!file) return null;
  return <PreviewPanel selection={selection} file={file} />;
}

function PreviewPanel({ selection, file }: { selection: SelectionPart; file: ResultRow }) {
  const notify = useNotify();
  const commandSlots = usePageCommands();
  const transfers = useTransferPart().commands;
  // Handlers read the selection, the toast and the transfers as they are when they run.
  const shared = { ...selection, notify, transfers };
  const sharedRef = useRef(shared);
  sharedRef.current = shared;
  const sources = usePreviewSources();
  const sourcesRef = useRef(sources);
  sourcesRef.current = sources;
  const fileId = file.id;
  const fileIdRef = useRef(fileId);
  fileIdRef.current = fileId;
  const restoredSelection = shared.restoredSelection === fileId;
  const restorePreview = shared.restorePreview && shared.restorePreview.fileId === fileId ? shared.restorePreview : null;
  const peekFile = shared.peekFile && shared.peekFile.id !== fileId ? shared.peekFile : null;
  const duration0 = Number(file.duration_seconds ?? 0);
  const viewRef = useRef<WaveformViewHandle>(null);

  const [store] = useState(() =>
    createPreviewStore(
      initialPreviewModel({
        fileId,
        duration: duration0,
        volume: restorePreview?.volume ?? 0.8,
        rate: storedRate(),
        pitch: storedPitch(),
        preservePitch: storedPreservePitch(),
        loopRegion: restorePreview?.loopRegion === true,
        loopFile: restorePreview?.loopFile === true,
        normalize: storedNormalize(),
      }),
      () => ({ view: () => viewRef.current, sources: () => sourcesRef.current, setPlaying: (p) => sharedRef.current.setPlaying(p) }),
    ),
  );
  const commands = useMemo(() => createPreviewCommands(store, () => fileIdRef.current, () => viewRef.current), [store]);
  const dispatch = store.dispatch;

  // What this component draws itself: the views and the unavailable overlay. The settings are read
  // here too: a view that rebuilds itself (play after a refused load, play again) starts with them.
  const volume = usePreview(store, (s) => s.volume);
  const rate = usePreview(store, (s) => s.rate);
  const pitch = usePreview(store, (s) => s.pitch);
  const preservePitch = usePreview(store, (s) => s.preservePitch);
  const loopRegion = usePreview(store, (s) => s.loopRegion);
  const loopFile = usePreview(store, (s) => s.loopFile);
  const normalize = usePreview(store, (s) => s.normalize);
  const unavailable = usePreview(store, (s) => s.unavailable);
  const retry = usePreview(store, (s) => s.retry);
  const hold = usePreview(store, (s) => s.hold);
  // Retries belong to the file they were made for: a new file starts at view 0 in its first render,
  // so its view mounts once.
  const viewKey = retry.fileId === fileId ? retry.view : 0;
  const playAfterRetry = retry.fileId === fileId && retry.play;
  const engineHeld = restoredSelection && hold.engine !== fileId;
  const sourceHeld = restoredSelection && hold.source !== fileId;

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
    dispatch({ type: 'fileChanged', duration: duration0 });
  }, [dispatch, fileId, duration0]);

  // Copy and insert.
  const regions = useRegionCache();
  const gestures = useTransferGestures();
  const transferServed = shared.transfers !== null;
  const fileRef = useRef(file);
  fileRef.current = file;
  const controller = useMemo(
    () =>
      createCopyInsertController({
        bridge: regions.bridge,
        gestures,
        putSelectionOnClipboard: async (gesture) => {
          const s = store.getState();
          const sel = s.selection;
          const f = fileRef.current;
          if (!sel) return copyResultFile(f as never, gesture, regions);
          const path = await regions.render(
            f.id,
            Math.round(sel.start * 1000),
            Math.round(sel.end * 1000),
            s.rate,
            s.preservePitch,
            s.pitch,
            String(f.file_path ?? ''),
          );
          await copyPathsToClipboard(regions, [path], gesture);
        },
        multiCopy: () => sharedRef.current.transfers?.multiCopy() ?? false,
        multiInsert: () => sharedRef.current.transfers?.multiInsert() ?? false,
        stopPlayback: commands.stop,
        setCopyStatus: (status) => dispatch({ type: 'copyStatus', status }),
        setInsertStatus: (status) => dispatch({ type: 'insertStatus', status }),
      }),
    [store, commands, dispatch, regions, gestures],
  );

  // The commands the key handler and the row gestures call while this panel is shown.
  const previewSlot = commandSlots.preview;
  useEffect(
    () => previewSlot.attach({ ...(transferServed ? { copy: controller.copy, insert: controller.insert } : {}), ...commands }),
    [previewSlot, commands, transferServed, controller],
  );

  // Unmount: pending stores give way to the current values.
  useEffect(() => () => store.dispose(), [store]);

  // Session section.
  const recovery = useRecoverySections();
  useEffect(
    () =>
      recovery.register('preview', () => {
        const s = store.getState();
        return {
          fileId: fileIdRef.current,
          seek: store.position.get(),
          region: s.selection,
          loopRegion: s.loopRegion,
          loopFile: s.loopFile,
          volume: s.volume,
        };
      }),
    [recovery, store],
  );

  const rendered = useRenderedSelection(store, regions, fileId, String(file.file_path ?? ''), sourceHeld);

  // The view's reports.
  const view = useMemo(
    () => ({
      onReady: (duration: number) => dispatch({ type: 'ready', duration }),
      onPlayChange: (playing: boolean) => dispatch({ type: 'playChanged', playing }),
      onTimeUpdate: (t: number) => store.progress(t),
      onFinish: () => dispatch({ type: 'finished' }),
      onRegionChange: (selection: Selection | null) => dispatch({ type: 'selectionChanged', selection }),
      onRegionCreated: () => dispatch({ type: 'regionCreated' }),
      onZoomChange: (zoom: ZoomReport) => dispatch({ type: 'zoomChanged', zoom }),
      onViewWindowChange: (start: number, end: number) => dispatch({ type: 'windowChanged', start, end }),
      onDetailChange: (detail: DetailState) => dispatch({ type: 'detailChanged', detail }),
      onEngineHoldRelease: () => dispatch({ type: 'releaseHold', fileId: fileIdRef.current }),
      onPlaybackUnsupported: (kind: 'format' | 'read' | 'decode') => sharedRef.current.notify(unsupportedNotice(kind), false),
    }),
    [store, dispatch],
  );
  const libraryRoot = (file.library_root as string | undefined) ?? null;
  const onUnavailable = useMemo(
    () => (reason: Reason) => dispatch({ type: 'unavailable', fileId, reason, libraryRoot }),
    [dispatch, fileId, libraryRoot],
  );
  const onAvailable = useMemo(() => () => dispatch({ type: 'available', fileId }), [dispatch, fileId]);

  const unavailableEntry = sources?.unavailableSources.get(fileId);
  // The overlay needs both: this panel's own mark and the root's record (when the root keeps one).
  const sourceUnavailable = sources ? unavailableEntry !== undefined : true;
  const overlayReason: Reason | null = unavailable?.fileId === fileId && sourceUnavailable ? (unavailableEntry ?? unavailable.reason) : null;
  const initialSeek = restorePreview?.seek ?? 0;

  // Hold-preview: the engine plays one source, so while another file is held the main view gives the
  // engine up (it unmounts) and the held file's view loads and plays it. Releasing mounts the main
  // view again where it stood: same position, same selection, playing when it played.
  const peekId = peekFile?.id ?? null;
  const peekReturn = useRef<{ fileId: number; seek: number; play: boolean; region: Selection | null } | null>(null);
  if (peekId !== null && peekReturn.current?.fileId !== fileId) {
    const s = store.getState();
    peekReturn.current = { fileId, seek: store.position.get(), play: s.playing, region: s.selection };
  }
  useEffect(() => {
    if (peekId === null) peekReturn.current = null;
  }, [peekId]);
  const onPeekPlayChange = useMemo(() => (p: boolean) => sharedRef.current.setPlaying(p), []);
  const onPeekProgress = useMemo(() => (t: number) => sourcesRef.current?.audition.onProgress(t), []);

  const viewProps = useMemo(
    () => {
      const back = peekId === null && peekReturn.current?.fileId === fileId ? peekReturn.current : null;
      if (back) return { autoPlay: back.play, deferEngine: engineHeld, initialSeek: back.seek, initialRegion: back.region };
      return {
        autoPlay: (shared.autoPlay && !restoredSelection) || playAfterRetry,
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
      <TransportControls store={store} commands={commands} />
      <SpeedPitchControls store={store} commands={commands} />

      <div className="min-w-0 flex-1">
        <WaveHeader store={store} commands={commands} file={file} peekFile={peekFile} />
        <div className="relative">
          {!peekFile && (
            <WaveformView
              key={`${fileId}:${viewKey}`}
              ref={viewRef}
              fileId={fileId}
              autoPlay={viewProps.autoPlay}
              deferEngine={viewProps.deferEngine}
              onEngineHoldRelease={view.onEngineHoldRelease}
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
              onReady={view.onReady}
              onPlayChange={view.onPlayChange}
              onTimeUpdate={view.onTimeUpdate}
              onFinish={view.onFinish}
              onRegionChange={view.onRegionChange}
              onRegionCreated={view.onRegionCreated}
              onUnavailable={onUnavailable}
              onAvailable={onAvailable}
              onPlaybackUnsupported={view.onPlaybackUnsupported}
              onZoomChange={view.onZoomChange}
              onViewWindowChange={view.onViewWindowChange}
              onDetailChange={view.onDetailChange}
              resolveExportedRegionPath={rendered.resolveExportedRegionPath}
              onRegionDragIntent={rendered.checkRendered}
              onRegionDragUnavailable={() => {
                if (sourceHeld) dispatch({ type: 'releaseSourceHold', fileId });
                sharedRef.current.notify('That selection is not ready to drag yet - try again in a moment', false);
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
                onPlaybackUnsupported={view.onPlaybackUnsupported}
              />
          )}
        </div>
        <SelectionFooter store={store} commands={commands} peeking={peekFile !== null} />
      </div>

      <TransferButtons store={store} file={file} transfer={controller} served={transferServed} />
    </section>
  );
}
