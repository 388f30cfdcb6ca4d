// The six on/off preferences, kept in local storage as the texts "true" and "false".
import { createContext, useCallback, useContext, useMemo, useState } from 'react';
import type { ShortcutAction } from '../shortcuts/table';

export type PreferenceKey =
  | 'scopeInHistory'
  | 'resultsScrollToTop'
  | 'surroundMonitoring'
  | 'fastPreview'
  | 'resetPitchRateOnSelect'
  | 'multiTransferPitchRate';

export type PreferenceGroup = 'Search' | 'Results' | 'Playback';

export interface PreferenceRow {
  key: PreferenceKey;
  group: PreferenceGroup;
  storageKey: string;
  label: string;
  description: string;
  defaultValue: boolean;
  shortcut: ShortcutAction | null;
}

export const preferenceGroups: PreferenceGroup[] = ['Search', 'Results', 'Playback'];

export const preferenceTable: PreferenceRow[] = [
  {
    key: 'scopeInHistory',
    group: 'Search',
    storageKey: 'velmo-scope-in-history',
    label: 'Remember folder selection in Back/Forward',
    description:
      'Back and Forward step through your folder scope and exclusions along with your searches. When off, scoping selections persist.',
    defaultValue: true,
    shortcut: null,
  },
  {
    key: 'resultsScrollToTop',
    group: 'Results',
    storageKey: 'velmo-results-scroll-to-top',
    label: 'Return to the top on a new result set',
    description:
      'A new set of results resets the window to the top. Loading more results from the same set still keeps the list in place.',
    defaultValue: true,
    shortcut: null,
  },
  {
    key: 'surroundMonitoring',
    group: 'Playback',
    storageKey: 'velmo-surround-monitoring',
    label: 'Play surround files on surround speakers',
    description:
      "A surround file plays each channel on the speaker your system's setup assigns it. When off, or when no surround speaker setup is configured, files fold down to your system's stereo output pair.",
    defaultValue: true,
    shortcut: null,
  },
  {
    key: 'fastPreview',
    group: 'Playback',
    storageKey: 'velmo-fast-preview',
    label: 'Fast preview mode',
    description: 'While enabled, clicking a result plays it immediately and arrow presses audition the rows they land on.',
    defaultValue: false,
    shortcut: 'toggleFastPreview',
  },
  {
    key: 'resetPitchRateOnSelect',
    group: 'Playback',
    storageKey: 'velmo-reset-pitch-rate-on-select',
    label: 'Reset pitch and speed on a new file',
    description:
      'Pitch and speed return to 0 st and 1.00x every time you select a different sound. Volume is left alone.',
    defaultValue: false,
    shortcut: null,
  },
  {
    key: 'multiTransferPitchRate',
    group: 'Playback',
    storageKey: 'velmo-multi-transfer-pitch-rate',
    label: 'Apply pitch and speed to every sound in a multi-file transfer',
    description:
      'Sending several sounds at once bakes the current pitch and speed into all of them. Sending a single sound always uses what you hear.',
    defaultValue: true,
    shortcut: null,
  },
];

export type PreferenceValues = Record<PreferenceKey, boolean>;

export function defaultPreferences(): PreferenceValues {
  return Object.fromEntries(preferenceTable.map((r) => [r.key, r.defaultValue])) as PreferenceValues;
}

/** Reads every stored value in table order; any failing read gives the defaults for all six. */
export function readPreferences(storage: Pick<Storage, 'getItem'> | null = safeLocalStorage()): PreferenceValues {
  const values = defaultPreferences();
  if (!storage) return values;
  try {
    for (const row of preferenceTable) {
      const raw = storage.getItem(row.storageKey);
      if (raw === 'true') values[row.key] = true;
      else if (raw === 'false') values[row.key] = false;
    }
    return values;
  } catch {
    return defaultPreferences();
  }
}

function safeLocalStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export interface PreferencesApi {
  values: PreferenceValues;
  togglePreference(key: PreferenceKey): void;
}

export function usePreferences(): PreferencesApi {
  const [values, setValues] = useState<PreferenceValues>(() => readPreferences());
  const togglePreference = useCallback((key: PreferenceKey) => {
    const row = preferenceTable.find((r) => r.key === key);
    if (!row) return;
    setValues((prev) => {
      const next = { ...prev, [key]: !prev[key] };
      queueMicrotask(() => {
        try {
          window.localStorage.setItem(row.storageKey, next[key] ? 'true' : 'false');
        } catch {
          /* the change lasts until the page closes */
        }
      });
      return next;
    });
  }, []);
  return useMemo(() => ({ values, togglePreference }), [values, togglePreference]);
}

/** The page's preferences, provided by the root. */
export const PreferencesContext = createContext<PreferencesApi | null>(null);

export function usePreferencesPart(): PreferencesApi {
  const part = useContext(PreferencesContext);
  if (!part) throw new Error('usePreferencesPart() outside a PreferencesContext provider');
  return part;
}
