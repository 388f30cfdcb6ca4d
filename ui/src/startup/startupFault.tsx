// The start-up fault: the back end could not start the search engine after the window existed.
// The page learns of it by the "startup:fault" event or, when it came earlier, by asking once.
import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../bridge';
import { useWebLogger } from '../diagnostics/webLogger';

export interface StartupFault {
  kind: string;
  detail: string;
}

/** A valid fault, or null for a payload the page ignores. */
export function parseStartupFault(payload: unknown): StartupFault | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as { kind?: unknown; detail?: unknown };
  if (typeof p.kind !== 'string' || p.kind === '') return null;
  return { kind: p.kind, detail: typeof p.detail === 'string' ? p.detail : '' };
}

export const knownFaultKinds = ['resources_missing', 'sidecar_start_failed'] as const;

export interface StartupFaultCopy {
  summary: string;
  explanation: string;
  advice: string;
  action: 'restart_velmo';
  actionLabel: string;
}

export function startupFaultCopy(kind: string, appName: string): StartupFaultCopy {
  const base = { action: 'restart_velmo' as const, actionLabel: 'Restart Velmo' };
  if (kind === 'resources_missing') {
    return {
      ...base,
      summary: 'Velmo cannot find its own program files',
      explanation: 'Velmo could not locate the files it installs alongside itself, so it cannot start its search engine.',
      advice: `Restart Velmo. If this keeps happening, reinstall ${appName} - the installed copy is damaged.`,
    };
  }
  if (kind === 'sidecar_start_failed') {
    return {
      ...base,
      summary: "Velmo's search engine did not start",
      explanation:
        'Velmo found its search engine but could not run it, so searching, browsing and playback are unavailable.',
      advice: `Restart Velmo. If it still will not start, reinstall ${appName}.`,
    };
  }
  return {
    ...base,
    summary: 'Velmo could not finish starting',
    explanation: 'Something Velmo needs at startup did not load.',
    advice: `Restart Velmo. If it still will not start, reinstall ${appName}.`,
  };
}

export function useStartupFault(): StartupFault | null {
  const [fault, setFault] = useState<StartupFault | null>(null);
  const bridge = useBridge();
  useEffect(() => {
    if (!bridge.present) return;
    let live = true;
    let known = false;
    let unlisten: (() => void) | null = null;
    void bridge.listen('startup:fault', (payload) => {
      if (!live) return;
      const f = parseStartupFault(payload);
      if (!f) return;
      known = true;
      setFault(f);
    }).then((off) => {
      if (!live) {
        off();
        return;
      }
      unlisten = off;
      bridge.invoke('get_startup_fault').then(
        (answer) => {
          const f = parseStartupFault(answer);
          if (live && f && !known) {
            known = true;
            setFault(f);
          }
        },
        () => {},
      );
    });
    return () => {
      live = false;
      unlisten?.();
    };
  }, [bridge]);
  return fault;
}

export function StartupFaultScreen({ fault, appName }: { fault: StartupFault; appName: string }) {
  const copy = startupFaultCopy(fault.kind, appName);
  const [restarting, setRestarting] = useState(false);
  const clicked = useRef(false);
  const logger = useWebLogger();
  const bridge = useBridge();
  const reportedKind = (knownFaultKinds as readonly string[]).includes(fault.kind) ? fault.kind : 'unknown';

  useEffect(() => {
    logger.record('startup_fault.rendered', 'INFO', { kind: reportedKind, action: copy.action });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fault.kind, copy.action]);

  const restart = () => {
    if (clicked.current) return;
    clicked.current = true;
    setRestarting(true);
    bridge.invoke('relaunch_app').catch(() => {});
  };

  return (
    <div className="flex h-full w-full items-center justify-center bg-velmo-bg text-velmo-text">
      <div className="m-8 flex w-full max-w-[28rem] flex-col gap-3">
        <div className="flex items-center gap-3">
          <span className="inline-block h-1.5 w-1.5 shrink-0 rounded-full bg-velmo-orange" aria-hidden="true" />
          <h1 className="font-display text-3xl">{copy.summary}</h1>
        </div>
        <p>{copy.explanation}</p>
        <p className="text-velmo-muted">{copy.advice}</p>
        {fault.detail !== '' && (
          <p className="font-mono text-[11px] text-velmo-muted break-all" title={fault.detail} data-testid="startup-fault-detail">
            {fault.detail}
          </p>
        )}
        <div>
          <button
            type="button"
            onClick={restart}
            disabled={restarting}
            className="rounded-md bg-velmo-blue px-4 py-2 font-medium text-white disabled:opacity-60"
          >
            {restarting ? 'Restarting…' : copy.actionLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
