import { memo, useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useBridge } from '../bridge';
import {
  assembleAlerts,
  formatBytesShort,
  healFaultSummary,
  healProgressSummary,
  initialHealState,
  isHealState,
  statusPriority,
  type HealState,
  type StatusAlert,
} from './alerts';

// --- the models-heal hook -----------------------------------------------------------------------

export interface ModelsHealApi {
  heal: HealState;
  retry(): Promise<unknown>;
  cancel(): Promise<unknown>;
}

export function useModelsHeal(): ModelsHealApi {
  const [heal, setHeal] = useState<HealState>(initialHealState);
  const bridge = useBridge();
  useEffect(() => {
    if (!bridge.present) return;
    let live = true;
    let changed = false;
    let unlisten: (() => void) | null = null;
    void bridge.listen('models-heal:state', (payload) => {
      if (!live || !isHealState(payload)) return;
      changed = true;
      setHeal(payload);
    }).then((off) => {
      if (!live) {
        off();
        return;
      }
      unlisten = off;
      bridge.invoke('get_models_heal_state').then(
        (answer) => {
          // An event that arrived before the answer wins.
          if (live && !changed && isHealState(answer)) setHeal(answer);
        },
        () => {},
      );
    });
    return () => {
      live = false;
      unlisten?.();
    };
  }, [bridge]);
  const retry = useCallback(() => bridge.invoke('retry_models_heal'), [bridge]);
  const cancel = useCallback(() => bridge.invoke('cancel_models_heal'), [bridge]);
  return { heal, retry, cancel };
}

/** The detail block of the "models-heal-fault" alert (degraded or failed only). */
export function ModelsHealFaultDetail({ heal, retry }: { heal: HealState; retry: () => Promise<unknown> }) {
  const [working, setWorking] = useState(false);
  const summary = healFaultSummary(heal.phase);
  if (!summary) return null;
  const error = heal.error || 'download failed';
  const onRetry = () => {
    setWorking(true);
    retry()
      .catch((err) => console.error('[models-heal] retry failed:', err))
      .finally(() => setWorking(false));
  };
  return (
    <div className="flex items-start gap-2">
      <span className="mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full bg-velmo-orange" aria-hidden="true" />
      <div className="min-w-0 flex-1">
        <span>{summary}:</span>{' '}
        <span className="break-words text-velmo-muted" title={heal.error ?? error}>
          {error}
        </span>
        {heal.canRetry && (
          <div className="mt-2">
            <button
              type="button"
              onClick={onRetry}
              disabled={working}
              className="rounded border border-velmo-border px-2 py-0.5 text-xs hover:bg-velmo-bg disabled:opacity-60"
            >
              {working ? 'Working…' : 'Retry download'}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

/** The "models-heal-fault" alert for the root's list, or null. */
export function modelsHealFaultAlert(heal: HealState, retry: () => Promise<unknown>): StatusAlert | null {
  const summary = healFaultSummary(heal.phase);
  if (!summary) return null;
  return {
    id: 'models-heal-fault',
    summary,
    priority: statusPriority.modelsFault,
    detail: <ModelsHealFaultDetail heal={heal} retry={retry} />,
  };
}

// --- the bar ------------------------------------------------------------------------------------

export interface IngestProgressLike {
  stage_label?: string;
  stage_filename?: string;
  current?: number;
  total?: number;
  [k: string]: unknown;
}

export interface RemovalNotice {
  phase: 'removing' | 'done';
  parts: { lead: string; name: string; tail?: string | null };
}

export interface StatusBarProps {
  isIngesting: boolean;
  isStopping: boolean;
  /** The scan that ended last went through (not stopped, not cut short); only then "All files up to date". */
  scanCompleted?: boolean;
  progress: IngestProgressLike | null | undefined;
  onIngestClick: () => void;
  ingestButtonRef?: RefObject<HTMLButtonElement>;
  repair: StatusAlert | null;
  removal: RemovalNotice | null;
  heal: HealState;
  onCancelHeal: () => void;
  sidecarReady: boolean;
  modelReady: boolean;
  alerts: StatusAlert[];
  /** How indexing progress is written (the library status owns the exact texts). */
  progressText?: (p: IngestProgressLike) => { label: string; filename: string | null; counters: string | null; line: string };
}

export interface StatusBarConfig {
  ingestDoneMs: number;
}

export const statusBarConfig: StatusBarConfig = { ingestDoneMs: 4000 };

function defaultProgressText(p: IngestProgressLike) {
  const label = p.stage_label ?? '';
  if (!p.stage_filename) return { label, filename: null, counters: null, line: label };
  const counters = `${p.current ?? 0}/${p.total ?? 0}`;
  return { label, filename: p.stage_filename, counters, line: `${label} ${p.stage_filename}  ${counters}` };
}

const PulseDot = ({ color }: { color: 'blue' | 'orange' }) => (
  <span
    className={`inline-block h-2 w-2 shrink-0 animate-pulse rounded-full ${color === 'blue' ? 'bg-velmo-blue' : 'bg-velmo-orange'}`}
    aria-hidden="true"
  />
);

function MoreCount({ n }: { n: number }) {
  if (n <= 0) return null;
  return (
    <span className="font-mono text-velmo-muted" title={`${n} more status ${n === 1 ? 'message' : 'messages'}`}>
      +{n}
    </span>
  );
}

type Side = 'none' | 'left' | 'right';

export const StatusBar = memo(function StatusBar(props: StatusBarProps) {
  const { heal, alerts, sidecarReady, modelReady } = props;
  const sorted = assembleAlerts(alerts, heal, sidecarReady, modelReady);
  const top = sorted[0] ?? null;
  const others = sorted.length - 1;
  const detailed = sorted.filter((a) => a.detail !== null && a.detail !== undefined);
  const [side, setSide] = useState<Side>('none');
  const barRef = useRef<HTMLDivElement>(null);
  const progressText = props.progressText ?? defaultProgressText;

  // "All files up to date" for a while after indexing ends, when the scan went through.
  const [justDone, setJustDone] = useState(false);
  const wasIngesting = useRef(props.isIngesting);
  const completed = useRef(true);
  completed.current = props.scanCompleted ?? true;
  useEffect(() => {
    if (wasIngesting.current && !props.isIngesting) {
      wasIngesting.current = false;
      if (!completed.current) return undefined;
      setJustDone(true);
      const t = setTimeout(() => setJustDone(false), statusBarConfig.ingestDoneMs);
      return () => clearTimeout(t);
    }
    if (props.isIngesting) setJustDone(false);
    wasIngesting.current = props.isIngesting;
    return undefined;
  }, [props.isIngesting]);

  const popoverItems: StatusAlert[] = side === 'left' ? detailed : side === 'right' && props.repair ? [props.repair] : [];
  const open = side !== 'none' && popoverItems.length > 0;

  useEffect(() => {
    if (side !== 'none' && popoverItems.length === 0) setSide('none');
  }, [side, popoverItems.length]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      setSide('none');
    };
    const onDown = (e: MouseEvent) => {
      if (barRef.current && !barRef.current.contains(e.target as Node)) setSide('none');
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('mousedown', onDown, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onDown, true);
    };
  }, [open]);

  const toggle = (which: Side) => setSide((s) => (s === which ? 'none' : which));

  let left: ReactNode = null;
  if (top) {
    if (top.detail !== null && top.detail !== undefined) {
      const title =
        others > 0 ? `${top.summary} (and ${others} more) - click for details` : `${top.summary} - click for details`;
      left = (
        <button
          type="button"
          className="flex min-w-0 items-center gap-2 text-velmo-orange"
          title={title}
          aria-expanded={side === 'left'}
          onClick={() => toggle('left')}
        >
          <span className="inline-block h-2 w-2 shrink-0 rounded-full bg-velmo-orange" aria-hidden="true" />
          <span className="truncate">{top.summary}</span>
          {others > 0 && <span className="font-mono">+{others}</span>}
        </button>
      );
    } else if (top.id === 'models-heal-progress') {
      const summary = healProgressSummary(heal.phase);
      const sizes =
        heal.phase === 'downloading' && typeof heal.totalBytes === 'number'
          ? `${formatBytesShort(heal.downloadedBytes ?? 0)} / ${formatBytesShort(heal.totalBytes)}`
          : null;
      left = (
        <div className="flex min-w-0 items-center gap-2" title={sizes ? `${summary} - ${sizes}` : summary}>
          <PulseDot color="blue" />
          <span className="truncate">{summary}</span>
          {sizes && <span className="font-mono text-velmo-muted">{sizes}</span>}
          {heal.phase === 'downloading' && (
            <button
              type="button"
              className="rounded border border-velmo-border px-1.5 text-xs text-velmo-muted hover:text-velmo-text"
              title="Stop the download (it resumes where it left off)"
              onClick={props.onCancelHeal}
            >
              Cancel
            </button>
          )}
          <MoreCount n={others} />
        </div>
      );
    } else {
      left = (
        <div className="flex min-w-0 items-center gap-2" title={top.summary}>
          <PulseDot color="blue" />
          <span className="truncate">{top.summary}</span>
          <MoreCount n={others} />
        </div>
      );
    }
  }

  let right: ReactNode = null;
  if (props.repair) {
    right = (
      <button
        type="button"
        className="flex items-center gap-2"
        aria-expanded={side === 'right'}
        onClick={() => toggle('right')}
        title={props.repair.summary}
      >
        <PulseDot color="blue" />
        <span className="truncate">{props.repair.summary}</span>
      </button>
    );
  } else if (props.removal) {
    const { lead, name, tail } = props.removal.parts;
    const text = [lead, name, tail].filter((p) => p).join(' ');
    const removing = props.removal.phase === 'removing';
    right = (
      <div className={`flex items-center gap-2 ${removing ? 'text-velmo-orange' : 'text-green-400'}`} title={text}>
        {removing && <PulseDot color="orange" />}
        <span className="truncate">{text}</span>
      </div>
    );
  } else if (props.isIngesting) {
    let content: ReactNode;
    let tip: string;
    if (props.isStopping) {
      content = <span>Stopping after current batch</span>;
      tip = 'Stopping after current batch';
    } else if (props.progress) {
      const parts = progressText(props.progress);
      tip = parts.line || 'Indexing...';
      content = parts.filename ? (
        <>
          <span>{parts.label}</span>
          <span className="max-w-[14rem] truncate" title={parts.filename}>
            {parts.filename}
          </span>
          {parts.counters && <span className="font-mono">{parts.counters}</span>}
        </>
      ) : (
        <span>{parts.label || 'Indexing...'}</span>
      );
    } else {
      content = <span>Indexing...</span>;
      tip = 'Indexing...';
    }
    right = (
      <button
        type="button"
        ref={props.ingestButtonRef}
        className="flex min-w-0 items-center gap-2 text-velmo-orange"
        title={`${tip} - click for library options`}
        onClick={props.onIngestClick}
      >
        <PulseDot color="orange" />
        {content}
      </button>
    );
  } else if (justDone) {
    right = <span className="text-green-400">All files up to date</span>;
  }

  return (
    <div ref={barRef} className="velmo-status-bar relative flex h-6 items-center justify-between gap-4 text-xs" data-testid="status-bar">
      <div className="flex min-w-0 flex-1 items-center">{left}</div>
      <div className="flex min-w-0 items-center justify-end">{right}</div>
      {open && (
        <div
          role="dialog"
          aria-label="Status detail"
          className={`absolute top-full z-40 mt-1 flex w-[42rem] max-w-[calc(100vw-2rem)] flex-col gap-3 rounded-lg border border-velmo-border bg-velmo-surface p-3 shadow-xl ${side === 'left' ? 'left-0' : 'right-0'}`}
        >
          {popoverItems.map((a) => (
            <div key={a.id}>{a.detail}</div>
          ))}
        </div>
      )}
    </div>
  );
});
