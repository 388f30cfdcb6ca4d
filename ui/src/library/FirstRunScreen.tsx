// The first-run screen: the first library's folder, the analysis device, and the newcomer's first
// scan (progress, log, files ready) until the main screen takes over.
import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../bridge';
import { shownRootPath } from '../favourites/names';
import { useLibraryPart } from './context';
import { deviceLabel, useDeviceSettings } from './deviceSettings';
import { errText, pickFolder } from './operations';
import { progressLine } from './useLibraryStatus';

const NBSP = '\u00a0';

export function FirstRunScreen() {
  const lib = useLibraryPart();
  const bridge = useBridge();
  const status = lib.status;
  const indexing = status?.is_ingesting === true;
  const [path, setPath] = useState('');
  const [typed, setTyped] = useState('');
  const [picking, setPicking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const devices = useDeviceSettings(true);
  const logRef = useRef<HTMLDivElement>(null);
  const log = status?.log ?? [];
  useEffect(() => {
    logRef.current?.scrollTo?.({ top: logRef.current.scrollHeight, behavior: 'smooth' });
  }, [log.length]);
  const chosen = path || typed.trim();
  const p = status?.progress;
  const percent = p && (p.total ?? 0) > 0 ? Math.round(((p.current ?? 0) / (p.total ?? 1)) * 100) : null;
  const s = devices.settings;
  const btn = 'rounded border border-velmo-border px-3 py-1.5 text-sm hover:bg-velmo-surface disabled:opacity-50';

  const choose = async () => {
    setPicking(true);
    try {
      const picked = await pickFolder(bridge, 'Enter library folder path:');
      if (picked) {
        setPath(picked);
        setTyped('');
      }
    } finally {
      setPicking(false);
    }
  };
  const start = async () => {
    setError(null);
    try {
      await lib.setupLibrary([...lib.paths, chosen]);
      setPath('');
      setTyped('');
    } catch (err) {
      setError(errText(err));
    }
  };

  return (
    <div className="velmo-first-run flex h-full flex-col items-center justify-center gap-4 p-8">
      <h1 className="font-display text-3xl">Velmo Search</h1>
      <p className="text-velmo-muted">Point to your sound library to get started.</p>
      <button type="button" className={btn} disabled={lib.loading || indexing || picking} onClick={() => void choose()}>
        {picking ? 'Opening picker…' : path || 'Choose library folder...'}
      </button>
      <p className="text-xs text-velmo-muted">or paste a network path</p>
      <input
        type="text"
        aria-label="Library path"
        className="w-96 rounded border border-velmo-border bg-velmo-surface px-3 py-1.5 text-sm"
        placeholder={'\\\\server\\share\\sfx  or  Z:\\SFX'}
        value={typed}
        disabled={lib.loading || indexing}
        onChange={(e) => {
          setTyped(e.target.value);
          setPath('');
        }}
      />
      {s && s.available_devices.length > 1 && (
        <div className="w-96 rounded border border-velmo-border p-3 text-xs">
          <p className="mb-1 font-semibold">Hardware Acceleration</p>
          <p className="text-velmo-muted">
            {s.gpu_name ?? 'CPU only'}
            {s.active_device !== 'cpu' ? ` —${NBSP}GPU${NBSP}active` : ''} —{NBSP}
            {s.available_memory_gb}
            {`${NBSP}GB${NBSP}available,${NBSP}batch${NBSP}`}
            {s.batch_size}
          </p>
          <select
            aria-label="Device"
            className="mt-1 rounded border border-velmo-border bg-velmo-surface px-1"
            value={s.active_device}
            disabled={devices.switching || indexing}
            onChange={(e) => void devices.put({ device: e.target.value })}
          >
            {s.available_devices.map((d) => (
              <option key={d} value={d}>
                {deviceLabel(d)}
              </option>
            ))}
          </select>
          {devices.switching && <span className="ml-2">Switching device...</span>}
          {s.active_device !== 'cpu' && (
            <div className="mt-2">
              <p>Resource Usage</p>
              <p className="text-velmo-muted">Lower values leave headroom for other apps — batch {s.batch_size}</p>
              <input
                type="range"
                aria-label="Resource Usage"
                min={25}
                max={100}
                step={25}
                value={Math.round(s.resource_usage * 100)}
                disabled={indexing}
                onChange={(e) => void devices.put({ resource_usage: Number(e.target.value) / 100 })}
              />
            </div>
          )}
        </div>
      )}
      <button type="button" className={`${btn} border-velmo-blue text-velmo-blue`} disabled={!chosen || lib.loading || indexing} onClick={() => void start()}>
        {indexing ? 'Indexing...' : 'Start Indexing'}
      </button>
      {error && <p className="text-sm text-red-400">{error}</p>}
      {indexing && (
        <div className="velmo-first-run-progress w-96 text-xs">
          <p className="truncate">{p ? progressLine(p) : 'Starting...'}</p>
          <div className="mt-1 h-1.5 w-full overflow-hidden rounded bg-velmo-border">
            {percent !== null ? (
              <div className="h-full bg-velmo-blue" style={{ width: `${percent}%` }} />
            ) : (
              <div className="h-full w-full animate-pulse bg-velmo-blue" />
            )}
          </div>
          <p className="mt-1 flex gap-3 text-velmo-muted">
            {percent !== null && <span>{percent}%</span>}
            {(p?.files_indexed ?? 0) > 0 && <span>{p!.files_indexed} indexed</span>}
            {(p?.files_skipped ?? 0) > 0 && <span>{p!.files_skipped} unchanged</span>}
            {(p?.files_failed ?? 0) > 0 && <span className="text-red-400">{p!.files_failed} failed</span>}
            {(p?.rate ?? 0) > 0 && <span>{p!.rate} files/s</span>}
            {!((p?.files_indexed ?? 0) > 0) && !((p?.files_skipped ?? 0) > 0) && <span>{status?.file_count ?? 0} files indexed</span>}
          </p>
        </div>
      )}
      {log.length > 0 && (
        <div ref={logRef} className="velmo-first-run-log h-40 w-[32rem] overflow-y-auto rounded border border-velmo-border p-2 font-mono text-[11px]">
          {log.map((line, i) => (
            <div
              key={i}
              className={
                /^ ?\s?ERROR/.test(line) ? 'text-red-400' : line.startsWith('  SKIP') ? 'text-yellow-600' : line.includes('Ingestion complete') ? 'text-green-500' : ''
              }
            >
              {line}
            </div>
          ))}
        </div>
      )}
      {!indexing && (status?.file_count ?? 0) > 0 && (
        <div className="text-sm">
          <p>{status!.file_count} files ready</p>
          <p className="text-velmo-muted">Current libraries:</p>
          {lib.paths.map((root) => (
            <p key={root} className="text-velmo-muted">
              {shownRootPath(root, lib.pathDisplay.sourcePaths)}
            </p>
          ))}
        </div>
      )}
    </div>
  );
}
