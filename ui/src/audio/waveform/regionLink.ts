// The selection of one mount: the regions plugin's selection wired to the owner's callbacks, the
// selection the player loops (a ref it reads), and dragging the selection out with the drag icon.
import type WaveSurfer from 'wavesurfer.js';
import type RegionsPlugin from 'wavesurfer.js/dist/plugins/regions.js';
import type { Bridge } from '../../bridge';
import type { TransferGestures } from '../../transfer/gestures';
import type { DragIcon } from '../../util/dragIcon';
import { installSelection } from '../waveSelection';
import { dragRegionOut } from './dragOut';
import type { PropsRef, Selection } from './types';

export interface RegionHost {
  readonly props: PropsRef;
  /** The user drew a new selection. */
  created(sel: Selection): void;
  /** The user moved an edge of the selection. */
  resized(sel: Selection): void;
  tracking(on: boolean): void;
}

export class RegionLink {
  /** The selection now (read by the player's loop and the transport). */
  readonly ref = { current: null as Selection | null };
  private selection: ReturnType<typeof installSelection> | null = null;
  private dragIcon = '';

  constructor(
    private readonly bridge: Bridge,
    private readonly icon: DragIcon,
    private readonly gestures: TransferGestures,
    private readonly host: RegionHost,
  ) {}

  private get p() {
    return this.host.props.current;
  }

  /** Resolves the drag icon ahead of the first drag-out. */
  resolveIcon(): void {
    void this.icon.resolve().then((icon) => {
      this.dragIcon = icon;
    });
  }

  install(ws: WaveSurfer, regions: ReturnType<typeof RegionsPlugin.create>): void {
    this.selection = installSelection(ws, regions, {
      onRegionChange: (sel) => {
        this.ref.current = sel;
        this.p.onRegionChange?.(sel);
      },
      onUserCreated: (sel) => {
        this.p.onRegionCreated?.();
        this.host.created(sel);
      },
      onResized: (sel) => this.host.resized(sel),
      onRegionDragIntent: () => this.p.onRegionDragIntent?.(),
      onDragOut: (sel) => this.dragOut(sel),
      onTrackingChange: (t) => this.host.tracking(t),
    });
    const r = this.p.initialRegion;
    if (r && r.end > r.start) this.selection.addInitial(r.start, r.end);
  }

  private dragOut(sel: Selection): void {
    const path = this.p.resolveExportedRegionPath?.(Math.round(sel.start * 1000), Math.round(sel.end * 1000));
    if (!path) {
      this.p.onRegionDragUnavailable?.();
      return;
    }
    dragRegionOut(this.bridge, path, this.dragIcon, this.gestures);
  }

  /** Clears the selection and tells the owner. */
  clear(): void {
    this.selection?.clear();
    this.ref.current = null;
    this.p.onRegionChange?.(null);
  }

  /** Lets the selection go; answers its teardown. */
  detach(): () => void {
    const selection = this.selection;
    this.selection = null;
    return () => selection?.destroy();
  }
}
