// The panel's transport column: the clock, play/pause, stop, loop and the volume slider.
import { memo } from 'react';
import { Pause, Play, Repeat, SpeakerHigh, SpeakerSlash, Square } from '@phosphor-icons/react';
import { clockText } from '../previewSettings';
import type { PreviewCommands } from './commands';
import { PositionText } from './positionReadout';
import { usePreview, type PreviewStore } from './previewStore';
import { fill } from './valueControls';

export const panelButton =
  'flex h-7 w-7 items-center justify-center rounded border border-velmo-border text-velmo-muted hover:text-velmo-text disabled:opacity-40';

export const TransportControls = memo(function TransportControls({ store, commands }: { store: PreviewStore; commands: PreviewCommands }) {
  const playing = usePreview(store, (s) => s.playing);
  const duration = usePreview(store, (s) => s.duration);
  const volume = usePreview(store, (s) => s.volume);
  const hasSelection = usePreview(store, (s) => s.selection !== null);
  const loopRegion = usePreview(store, (s) => s.loopRegion);
  const loopFile = usePreview(store, (s) => s.loopFile);
  const btn = panelButton;
  const activeLoop = hasSelection ? loopRegion : loopFile;
  const loopTitle = hasSelection
    ? loopRegion
      ? 'Looping selection - click to stop at its end (L)'
      : 'Loop selection (L)'
    : loopFile
      ? 'Looping whole file - click to disable (L)'
      : 'Loop whole file (L)';
  return (
    <div className="flex shrink-0 flex-col items-start gap-1 text-xs">
      <span className="velmo-preview-clock whitespace-nowrap font-mono tabular-nums text-velmo-muted">
        <PositionText store={store.position} format={clockText} /> / {clockText(duration)}
      </span>
      <div className="flex items-center gap-1.5">
      <button type="button" className={btn} title={playing ? 'Pause (Space)' : 'Play (Space)'} aria-label={playing ? 'Pause' : 'Play'} onClick={commands.playPause}>
        {playing ? <Pause size={14} /> : <Play size={14} />}
      </button>
      <button type="button" className={btn} title="Stop (0)" aria-label="Stop" onClick={commands.stop}>
        <Square size={12} />
      </button>
      <button
        type="button"
        className={`${btn} ${activeLoop ? 'border-velmo-blue text-velmo-blue' : ''}`}
        title={loopTitle}
        aria-label="Loop"
        aria-pressed={activeLoop}
        onClick={commands.toggleLoop}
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
          onChange={(e) => store.dispatch({ type: 'setVolume', volume: Number(e.target.value), store: 'now' })}
        />
      </label>
    </div>
  );
});
