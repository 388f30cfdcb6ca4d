// The panel's last column: the favourite star, and copying or inserting what is heard (the
// selection rendered with the current settings, or the whole file).
import { memo } from 'react';
import { ArrowSquareOut, Check, Copy, Star } from '@phosphor-icons/react';
import type { ResultRow } from '../../results/row';
import { isFavorite } from '../../favourites/model';
import { usePreviewSources } from '../previewContext';
import { usePreview, type PreviewStore } from './previewStore';
import { panelButton } from './TransportControls';

export interface CopyInsert {
  copy(): Promise<void>;
  insert(): Promise<void>;
}

export const TransferButtons = memo(function TransferButtons({ store, file, transfer, served }: { store: PreviewStore; file: ResultRow; transfer: CopyInsert; served: boolean }) {
  const hasSelection = usePreview(store, (s) => s.selection !== null);
  const copyStatus = usePreview(store, (s) => s.copyStatus);
  const insertStatus = usePreview(store, (s) => s.insertStatus);
  const favorites = usePreviewSources()?.favorites;
  const favourite = favorites ? isFavorite(file as never, favorites.model) : false;
  const btn = panelButton;
  return (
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
        title={hasSelection ? 'Copy region to clipboard' : 'Copy file to clipboard'}
        aria-label={hasSelection ? 'Copy region to clipboard' : 'Copy file to clipboard'}
        disabled={!served || copyStatus !== 'idle'}
        onClick={() => void transfer.copy()}
      >
        {copyStatus === 'done' ? <Check size={14} className="text-green-500" /> : <Copy size={14} />}
      </button>
      <button
        type="button"
        className={btn}
        title={hasSelection ? 'Insert region into focused DAW' : 'Insert into focused DAW'}
        aria-label={hasSelection ? 'Insert region into focused DAW' : 'Insert into focused DAW'}
        disabled={!served || insertStatus !== 'idle'}
        onClick={() => void transfer.insert()}
      >
        {insertStatus === 'done' ? <Check size={14} className="text-green-500" /> : <ArrowSquareOut size={14} />}
      </button>
    </div>
  );
});
