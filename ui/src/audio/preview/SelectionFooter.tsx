// The line below the wave: the selection's start, end and length with its clear button, and the
// playhead position.
import { memo } from 'react';
import { X } from '@phosphor-icons/react';
import { selectionTimeText } from '../previewSettings';
import type { PreviewCommands } from './commands';
import { formatPlayhead, PositionText } from './positionReadout';
import { usePreview, type PreviewStore } from './previewStore';

export const SelectionFooter = memo(function SelectionFooter({ store, commands, peeking }: { store: PreviewStore; commands: PreviewCommands; peeking: boolean }) {
  const selection = usePreview(store, (s) => s.selection);
  return (
    <div className="mt-0.5 flex items-center justify-between text-[11px] text-velmo-muted">
      {selection ? (
        <span className="flex items-center gap-1">
          <span className="text-velmo-orange">
            {selectionTimeText(selection.start)} – {selectionTimeText(selection.end)}
          </span>
          <span>{selectionTimeText(selection.end - selection.start)}</span>
          <button type="button" className="rounded px-0.5 hover:text-velmo-text" title="Clear selection (Delete)" aria-label="Clear selection" onClick={commands.clearRegion}>
            <X size={10} />
          </button>
        </span>
      ) : (
        <span />
      )}
      {!peeking && (
        <span className="velmo-playhead font-mono tabular-nums" title="Playhead position">
          <PositionText store={store.position} format={formatPlayhead} />
        </span>
      )}
    </div>
  );
});
