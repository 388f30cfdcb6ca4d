// What one mount tells its owner about the file at most once: that it cannot be reached, that it is
// there after all, that the engine cannot play its format.
import type { PropsRef } from './types';

export class OwnerReports {
  private unavailableReported = false;
  private availableReported = false;
  private unsupportedReported = false;

  constructor(private readonly props: PropsRef) {}

  unavailable(reason: 'unreachable' | 'missing'): void {
    if (this.unavailableReported) return;
    this.unavailableReported = true;
    this.props.current.onUnavailable?.(reason);
  }

  /** The engine loaded the file; not told after it was reported unavailable. */
  available(): void {
    if (this.unavailableReported || this.availableReported) return;
    this.availableReported = true;
    this.props.current.onAvailable?.();
  }

  unsupported(kind: 'format' | 'read' | 'decode'): void {
    if (this.unsupportedReported) return;
    this.unsupportedReported = true;
    this.props.current.onPlaybackUnsupported?.(kind);
  }
}
