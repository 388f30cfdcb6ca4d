// Dragging the selection out of the wave: the rendered region's file goes to the native drag, and the
// page treats the drag as a result drag until it ends.
import type { Bridge } from '../../bridge';
import { startNativeDrag, type TransferGestures } from '../../transfer/gestures';

export function dragRegionOut(bridge: Bridge, path: string, icon: string, gestures: TransferGestures): void {
  const gesture = gestures.begin();
  gestures.broadcastResultDrag(true);
  document.body.classList.add('velmo-drag-active');
  startNativeDrag(bridge, [path], icon, gesture)
    .catch(() => {})
    .finally(() => {
      gestures.broadcastResultDrag(false);
      document.body.classList.remove('velmo-drag-active');
      document.dispatchEvent(new PointerEvent('pointerup', { pointerId: 1, pointerType: 'mouse', clientX: 0, clientY: 0, bubbles: true }));
    });
}
