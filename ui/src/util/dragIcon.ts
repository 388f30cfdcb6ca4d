// The drag image of a native file drag out of the window: the application's 32 x 32 icon, resolved
// as a resource path by every place a drag can start.
import { invoke } from '../bridge';

/** The folder kind of the application's own resources for path resolution. */
const RESOURCE_DIR = 11;

/** The icon's path, or '' when the host cannot resolve it (the drag then has no image). */
export function resolveDragIcon(): Promise<string> {
  return invoke<unknown>('plugin:path|resolve_directory', { path: 'icons/32x32.png', directory: RESOURCE_DIR }).then(
    (p) => (typeof p === 'string' ? p : ''),
    () => '',
  );
}
