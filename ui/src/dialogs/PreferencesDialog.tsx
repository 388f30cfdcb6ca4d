import { ModalFrame, KeyCap } from './ModalFrame';
import { preferenceGroups, preferenceTable, type PreferenceKey, type PreferenceValues } from '../prefs/preferences';
import { shortcutLabelFor } from '../shortcuts/table';

export interface PreferencesDialogProps {
  values: PreferenceValues;
  onToggle: (key: PreferenceKey) => void;
  onClose: () => void;
}

export function PreferencesDialog({ values, onToggle, onClose }: PreferencesDialogProps) {
  return (
    <ModalFrame
      label="Preferences"
      title="Preferences"
      onClose={onClose}
      widthClass="max-w-[32rem]"
      headerExtra={<KeyCap>{shortcutLabelFor('togglePreferences')}</KeyCap>}
    >
      <div className="flex flex-col gap-5">
        {preferenceGroups.map((group) => (
          <section key={group}>
            <h3 className="mb-2 text-[11px] font-semibold uppercase tracking-wider text-velmo-muted">{group}</h3>
            <div className="flex flex-col gap-1">
              {preferenceTable
                .filter((r) => r.group === group)
                .map((r) => {
                  const on = values[r.key];
                  return (
                    <label key={r.key} className="flex cursor-pointer items-start gap-3 rounded-md p-2 hover:bg-velmo-bg">
                      <span className="min-w-0 flex-1">
                        <span className="block text-sm">{r.label}</span>
                        <span className="block text-xs text-velmo-muted">{r.description}</span>
                      </span>
                      {r.shortcut && <KeyCap>{shortcutLabelFor(r.shortcut)}</KeyCap>}
                      <input
                        type="checkbox"
                        className="velmo-checkbox mt-0.5"
                        checked={on}
                        aria-label={`${r.label} (currently ${on ? 'on' : 'off'})`}
                        onChange={() => onToggle(r.key)}
                        onKeyDown={(e) => {
                          // Space toggles the box and must not reach the page's playback shortcut.
                          if (e.code === 'Space' && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
                            e.stopPropagation();
                            e.nativeEvent.stopImmediatePropagation();
                          }
                        }}
                      />
                    </label>
                  );
                })}
            </div>
          </section>
        ))}
      </div>
    </ModalFrame>
  );
}
