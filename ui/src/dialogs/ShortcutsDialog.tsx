import { ModalFrame, KeyCap } from './ModalFrame';
import { shortcutGroups, shortcutLabel, shortcutTable } from '../shortcuts/table';
import { notSyntaxNotes, notSyntaxTable } from './searchSyntax';

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  return (
    <ModalFrame label="Keyboard shortcuts" title="Keyboard Shortcuts" onClose={onClose} widthClass="max-w-[28rem]">
      <div className="flex flex-col gap-5">
        {shortcutGroups.map((group) => (
          <section key={group}>
            <h3 className="mb-2 text-[11px] font-semibold uppercase tracking-wider text-velmo-muted">{group}</h3>
            <ul className="flex flex-col gap-1.5">
              {shortcutTable
                .filter((r) => r.group === group)
                .map((r) => (
                  <li key={r.action}>
                    <div className="flex items-center justify-between gap-3 text-sm">
                      <span>{r.label}</span>
                      <KeyCap>{shortcutLabel(r)}</KeyCap>
                    </div>
                    {r.note && <p className="text-xs text-velmo-muted">{r.note}</p>}
                  </li>
                ))}
            </ul>
          </section>
        ))}
        <section>
          <h3 className="mb-2 text-[11px] font-semibold uppercase tracking-wider text-velmo-muted">Search Syntax</h3>
          <ul className="flex flex-col gap-1.5">
            {notSyntaxTable.map((r) => (
              <li key={r.form} className="flex items-center justify-between gap-3 text-sm">
                <span>{r.label}</span>
                <code className="rounded border border-velmo-border bg-velmo-bg px-1.5 py-0.5 font-mono text-[11px]">{r.form}</code>
              </li>
            ))}
          </ul>
          {notSyntaxNotes.map((n) => (
            <p key={n} className="mt-2 text-xs text-velmo-muted">
              {n}
            </p>
          ))}
        </section>
      </div>
    </ModalFrame>
  );
}
