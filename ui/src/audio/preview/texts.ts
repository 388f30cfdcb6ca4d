// The preview panel's fixed texts and the name it shows for a file.
export const UNAVAILABLE_TEXTS = {
  unreachable: {
    lead: 'File unavailable',
    body: " - source location couldn't be read. Check that the library is connected, then press play to try again.",
  },
  missing: {
    lead: 'File Missing',
    body: ' - It is no longer at the indexed location. Reindex the library to update the results or place it in the indexed location.',
  },
} as const;

export type Reason = keyof typeof UNAVAILABLE_TEXTS;

export function lastSegment(path: string | undefined): string {
  if (!path) return '';
  return path.split(/[/\\]/).filter(Boolean).pop() ?? path;
}
