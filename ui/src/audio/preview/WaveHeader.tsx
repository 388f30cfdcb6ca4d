// The line above the wave: the file's name and format, and either the hold-preview badge or the
// detail mark, the visible section, normalise and the zoom buttons.
import { memo } from 'react';
import type { ResultRow } from '../../results/row';
import { multiplierText, windowTimeText } from '../previewSettings';
import type { PreviewCommands } from './commands';
import { usePreview, type PreviewStore } from './previewStore';
import { lastSegment } from './texts';

export const WaveHeader = memo(function WaveHeader({ store, commands, file, peekFile }: { store: PreviewStore; commands: PreviewCommands; file: ResultRow; peekFile: ResultRow | null }) {
  const detail = usePreview(store, (s) => s.detail);
  const zoom = usePreview(store, (s) => s.zoom);
  const viewWindow = usePreview(store, (s) => s.viewWindow);
  const duration = usePreview(store, (s) => s.duration);
  const normalize = usePreview(store, (s) => s.normalize);
  const name = lastSegment(String((peekFile ?? file).relative_path ?? (peekFile ?? file).file_path ?? ''));
  const shownWindow = viewWindow ?? { start: 0, end: duration };
  return (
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
            onClick={commands.toggleWaveNormalize}
          >
            norm
          </button>
          <button type="button" className="rounded px-1 disabled:opacity-40" title="Zoom out (-)" disabled={!zoom.canZoomOut} onClick={commands.zoomWaveOut}>
            −
          </button>
          <button type="button" className="rounded px-1 disabled:opacity-40" title="Reset zoom to fit (Z)" disabled={zoom.stage === 0} onClick={commands.zoomWaveFit}>
            {zoom.stage === 0 ? 'fit' : `${multiplierText(zoom.multiplier)}×`}
          </button>
          <button type="button" className="rounded px-1 disabled:opacity-40" title="Zoom in (+)" disabled={!zoom.canZoomIn} onClick={commands.zoomWaveIn}>
            +
          </button>
        </div>
      )}
    </div>
  );
});
