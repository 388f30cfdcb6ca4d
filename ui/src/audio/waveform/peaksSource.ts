// The sidecar's coarse peaks for one mount: fetched once, retried after a failure with a short
// back-off, and never asked again for a file the sidecar says is not there.
import { FileUnavailableError, type SidecarClient, type WaveformPeaks } from '../../sidecar/client';

export const waveformConfig = { peaksRetryMs: [200, 400] };

export interface PeaksHost {
  left(): boolean;
  arrived(peaks: WaveformPeaks): void;
  unavailable(reason: 'unreachable' | 'missing'): void;
  /** Every attempt failed. */
  failed(err: unknown): void;
}

export class PeaksSource {
  private timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    private readonly sidecar: SidecarClient,
    private readonly fileId: number,
    private readonly host: PeaksHost,
  ) {}

  async fetch(attempt = 0): Promise<void> {
    const fileId = this.fileId;
    let peaks: WaveformPeaks;
    try {
      peaks = await this.sidecar.peaks(fileId);
    } catch (err) {
      if (this.host.left()) return;
      if (err instanceof FileUnavailableError) {
        this.host.unavailable(err.reason);
        return;
      }
      const wait = waveformConfig.peaksRetryMs[attempt];
      if (wait !== undefined) {
        this.later(() => void this.fetch(attempt + 1), wait);
        return;
      }
      this.host.failed(err);
      return;
    }
    if (this.host.left()) return;
    this.host.arrived(peaks);
  }

  private later(fn: () => void, ms: number): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.host.left()) fn();
    }, ms);
    this.timers.add(t);
  }

  cancel(): void {
    this.timers.forEach((t) => clearTimeout(t));
  }
}
