// Files dropped on the window, as the host reports them ({"paths": [...]}, optionally with the drop
// position in physical pixels).

const AUDIO_EXTENSIONS = ['wav', 'flac', 'aif', 'aiff', 'mp3', 'ogg', 'm4a', 'opus', 'wma'];

/** The first dropped path with an audio extension (any case), for drop events only. */
export function pickAudioPath(payload: unknown): string | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as { type?: unknown; paths?: unknown };
  if (p.type !== undefined && p.type !== 'drop') return null;
  if (!Array.isArray(p.paths)) return null;
  for (const path of p.paths) {
    if (typeof path !== 'string') continue;
    const m = /\.([^./\\]+)$/.exec(path);
    if (m && AUDIO_EXTENSIONS.includes(m[1].toLowerCase())) return path;
  }
  return null;
}

/** The drop point in CSS pixels, or null when the host gave none. */
export function fileDropPoint(payload: unknown, devicePixelRatio: number): { x: number; y: number } | null {
  const pos = (payload as { position?: { x?: unknown; y?: unknown } } | null)?.position;
  if (!pos || typeof pos.x !== 'number' || typeof pos.y !== 'number') return null;
  const ratio = Number.isFinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
  return { x: pos.x / ratio, y: pos.y / ratio };
}

export function pointInRect(p: { x: number; y: number }, r: { left: number; top: number; right: number; bottom: number }): boolean {
  return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}
