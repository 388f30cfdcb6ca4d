import { useEffect, type ReactNode } from 'react';
import { X } from '@phosphor-icons/react';

export interface ModalFrameProps {
  label: string;
  title: ReactNode;
  onClose: () => void;
  /** Width cap of the panel, e.g. "max-w-[32rem]". */
  widthClass: string;
  /** While false, Escape, the backdrop and the close button do nothing (the button is hidden). */
  closable?: boolean;
  headerExtra?: ReactNode;
  children: ReactNode;
}

/** The modal frame shared by the preferences, shortcuts and update dialogs. */
export function ModalFrame({ label, title, onClose, widthClass, closable = true, headerExtra, children }: ModalFrameProps) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      if (closable) onClose();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose, closable]);

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={label}
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4"
      onClick={() => {
        if (closable) onClose();
      }}
    >
      <div
        className={`max-h-[80vh] w-full overflow-y-auto rounded-xl border border-velmo-border bg-velmo-surface p-5 text-velmo-text ${widthClass}`}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="mb-4 flex items-center justify-between gap-3">
          <h2 className="font-display text-2xl">{title}</h2>
          <div className="flex items-center gap-2">
            {headerExtra}
            {closable && (
              <button
                type="button"
                aria-label="Close"
                onClick={onClose}
                className="flex h-7 w-7 items-center justify-center rounded-full text-velmo-muted hover:bg-velmo-bg hover:text-velmo-text"
              >
                <X size={14} />
              </button>
            )}
          </div>
        </div>
        {children}
      </div>
    </div>
  );
}

export const KeyCap = ({ children }: { children: ReactNode }) => (
  <kbd className="rounded border border-velmo-border bg-velmo-bg px-1.5 py-0.5 font-mono text-[11px] text-velmo-blue">
    {children}
  </kbd>
);
