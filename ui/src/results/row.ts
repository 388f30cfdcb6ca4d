// The result row as the root, the key handler and the preview read it (the search part owns the full record).
export interface ResultRow {
  id: number;
  file_path: string;
  duration_seconds?: number;
  [k: string]: unknown;
}
