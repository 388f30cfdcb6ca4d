// The drag image of a native file drag out of the window: the application's 32 x 32 icon, resolved
// as a resource path by every place a drag can start.
import { invoke } from '../bridge';

/** The folder kind of the application's own resources for path resolution. */
const RESOURCE_DIR = 11;

let resolved: Promise<string> | null = null;

/**
 * The icon's path, or '' when the host cannot resolve it (the drag then has no image). The path does
 * not change while the page runs: once resolved it is asked for no more; a failure is asked again.
 */
export function resolveDragIcon(): Promise<string> {
  if (resolved) return resolved;
  const asked = invoke<unknown>('plugin:path|resolve_directory', { path: 'icons/32x32.png', directory: RESOURCE_DIR }).then(
    (p) => {
      if (typeof p === 'string' && p !== '') return p;
      if (resolved === asked) resolved = null;
      return '';
    },
    () => {
      if (resolved === asked) resolved = null;
      return '';
    },
  );
  resolved = asked;
  return asked;
}

export function forgetDragIconForTests(): void {
  resolved = null;
}
