import { useEffect, useRef, type ReactNode } from 'react';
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

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.closest('[hidden]') === null);
}

// Open frames, the newest last: only the newest takes Escape and keeps the focus.
const openFrames: HTMLElement[] = [];

/** The modal frame shared by the preferences, shortcuts and update dialogs. */
export function ModalFrame({ label, title, onClose, widthClass, closable = true, headerExtra, children }: ModalFrameProps) {
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef({ onClose, closable });
  close.current = { onClose, closable };

  // The dialog takes the focus when it opens, keeps Tab inside and gives the focus back on closing.
  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openFrames.push(el);
    el.focus({ preventScroll: true });
    const top = () => openFrames[openFrames.length - 1] === el;

    const onKey = (e: KeyboardEvent) => {
      if (!top()) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        e.stopImmediatePropagation();
        if (close.current.closable) close.current.onClose();
        return;
      }
      if (e.key !== 'Tab' || e.ctrlKey || e.metaKey || e.altKey) return;
      const items = focusables(el);
      e.preventDefault();
      if (items.length === 0) {
        el.focus({ preventScroll: true });
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
      items[next].focus();
    };
    // Focus that lands outside (a click on the page behind cannot, but a script can) comes back.
    const onFocusIn = (e: FocusEvent) => {
      if (!top() || !(e.target instanceof Node) || el.contains(e.target)) return;
      el.focus({ preventScroll: true });
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      const i = openFrames.indexOf(el);
      if (i >= 0) openFrames.splice(i, 1);
      const under = openFrames[openFrames.length - 1];
      if (under) under.focus({ preventScroll: true });
      else if (before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);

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
        ref={panel}
        tabIndex={-1}
        className={`velmo-modal-panel flex max-h-[80vh] w-full flex-col rounded-xl border border-velmo-border bg-velmo-surface text-velmo-text outline-none ${widthClass}`}
        onClick={(e) => e.stopPropagation()}
      >
        {/* The header stays in view while a long body scrolls under it. */}
        <div className="velmo-modal-header flex shrink-0 items-center justify-between gap-3 px-5 pb-4 pt-5">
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
        <div className="velmo-modal-body min-h-0 overflow-y-auto px-5 pb-5">{children}</div>
      </div>
    </div>
  );
}

export const KeyCap = ({ children }: { children: ReactNode }) => (
  <kbd className="rounded border border-velmo-border bg-velmo-bg px-1.5 py-0.5 font-mono text-[11px] text-velmo-blue">
    {children}
  </kbd>
);
