// The NOT syntax help shown under "Search Syntax" in the shortcuts dialog.
export const notSyntaxTable: Array<{ form: string; label: string }> = [
  { form: 'NOT term', label: 'Exclude - negates the next word only' },
  { form: 'NOT "broken glass"', label: 'Quote to exclude a multi-word concept' },
  { form: 'NOT metal NOT glass', label: 'Repeat per term - exclusions combine' },
  { form: 'explosion NOT debris', label: 'Positive part ranks, NOT part removes' },
  { form: 'NOT impact', label: 'Alone: everything except that concept' },
];

export const notSyntaxNotes: string[] = [
  'NOT must be uppercase and on its own - lowercase "not" is a normal search word (it appears in real filenames).',
  'The blend slider sets how NOT excludes: at Keyword it matches text (names, metadata) only. Anywhere toward Sonic also removes sounds that contain characteristics of the excluded phrase.',
];
