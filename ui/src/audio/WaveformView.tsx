// The waveform view: shows one file's waveform and plays it through the native engine. One mount of
// it (waveform/mount.ts) composes the engine session, the peaks, the analysis detail, the drawn wave
// with its zoom, and the selection, each in its own file in waveform/.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { useNativeAudio } from './nativeClient';
import { holdReplaySlot } from './replaySlot';
import { waveLook } from './waveDraw';
import { useTransferGestures } from '../transfer/gestures';
import { useDragIcon } from '../util/dragIcon';
import { useWebLogger } from '../diagnostics/webLogger';
import { useSidecar } from '../sidecar/client';
import { Mount } from './waveform/mount';
import type { Carry, WaveformViewHandle, WaveformViewProps } from './waveform/types';

export { waveformConfig } from './waveform/mount';
export type { Selection, WaveformViewHandle, WaveformViewProps } from './waveform/types';

export const WaveformView = forwardRef<WaveformViewHandle, WaveformViewProps>(function WaveformView(props, ref) {
  const propsRef = useRef(props);
  propsRef.current = props;
  const containerRef = useRef<HTMLDivElement>(null);
  const [rebuild, setRebuild] = useState(0);
  const carry = useRef<Carry>({ playAfterRebuild: false, releasedFor: null });
  const mountRef = useRef<Mount | null>(null);
  const firstRender = useRef(true);
  const audio = useNativeAudio();
  const icon = useDragIcon();
  const gestures = useTransferGestures();
  const logger = useWebLogger();
  const sidecar = useSidecar();

  useEffect(() => {
    const m = new Mount(audio, sidecar, icon, gestures, logger, propsRef, containerRef, carry.current, () => setRebuild((n) => n + 1));
    mountRef.current = m;
    m.start();
    // "Play again" plays the rebuilt view whether or not this file was auto-played.
    const releaseSlot = props.visualOnly ? () => {} : holdReplaySlot(() => m.rebuildSelf(true));
    return () => {
      releaseSlot();
      m.leave();
      if (mountRef.current === m) mountRef.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.fileId, rebuild]);

  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    mountRef.current?.player?.syncLoop();
  }, [props.loopRegion, props.loopFile]);

  useEffect(() => {
    mountRef.current?.setNormalize(props.normalizeWave === true);
  }, [props.normalizeWave]);

  useImperativeHandle(
    ref,
    () => ({
      playPause: () => mountRef.current?.playPause(),
      returnToStart: () => mountRef.current?.returnToStart(),
      stop: () => mountRef.current?.stop(),
      clearRegion: () => mountRef.current?.clearRegion(),
      setVolume: (v) => mountRef.current?.setSettings({ volume: v }),
      setPlaybackRate: (rate, preservePitch) => mountRef.current?.setSettings({ rate, preservePitch }),
      setPitch: (pitch) => mountRef.current?.setSettings({ pitch }),
      zoomIn: () => mountRef.current?.zoomBy(1),
      zoomOut: () => mountRef.current?.zoomBy(-1),
      zoomFit: () => mountRef.current?.setZoomStage(0),
    }),
    [],
  );

  const lanes = Math.max(1, props.visualOnly ? 1 : 1);
  return (
    <div
      ref={containerRef}
      className={`velmo-waveform relative w-full ${props.className ?? ''}`}
      style={{ minHeight: waveLook.minContainerHeight * lanes, paddingTop: waveLook.topSpace }}
      data-file-id={props.fileId}
    />
  );
});
