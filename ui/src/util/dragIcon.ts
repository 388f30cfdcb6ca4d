// The drag image of a native file drag out of the window: the application's 32 x 32 icon, resolved
// as a resource path by every place a drag can start. The page's services hold one `DragIcon`
// (`DragIconContext`); tests create their own.
import type { Bridge } from '../bridge';
import { serviceContext } from './serviceContext';

/** The folder kind of the application's own resources for path resolution. */
const RESOURCE_DIR = 11;

export class DragIcon {
  private resolved: Promise<string> | null = null;

  constructor(private readonly bridge: Bridge) {}

  /**
   * The icon's path, or '' when the host cannot resolve it (the drag then has no image). The path does
   * not change while the page runs: once resolved it is asked for no more; a failure is asked again.
   */
  resolve(): Promise<string> {
    if (this.resolved) return this.resolved;
    const asked = this.bridge.invoke<unknown>('plugin:path|resolve_directory', { path: 'icons/32x32.png', directory: RESOURCE_DIR }).then(
      (p) => {
        if (typeof p === 'string' && p !== '') return p;
        if (this.resolved === asked) this.resolved = null;
        return '';
      },
      () => {
        if (this.resolved === asked) this.resolved = null;
        return '';
      },
    );
    this.resolved = asked;
    return asked;
  }
}

export const [DragIconContext, useDragIcon] = serviceContext<DragIcon>('the drag icon');
