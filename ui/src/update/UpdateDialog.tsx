import { Component, type ReactNode } from 'react';
import { ArrowCircleUp, CheckCircle } from '@phosphor-icons/react';
import { ModalFrame } from '../dialogs/ModalFrame';
import { renderReleaseNotes } from './releaseNotes';
import { APP_VERSION, type UpdaterApi, type UpdateState } from './useUpdater';

export const UPDATE_APP_NAME = 'Velmo Search';

/** Binary sizes for the progress bar: GB with two decimals from 2^30, else whole MB. */
export function formatBinarySize(bytes: number): string {
  if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(2)} GB`;
  return `${Math.round(bytes / 2 ** 20)} MB`;
}

/** The header button's percentage: floored, capped at 99; null without a total. */
export function updatePercent(downloaded: number, total: number | null): number | null {
  if (!total || total <= 0) return null;
  return Math.min(99, Math.floor((downloaded / total) * 100));
}

const Spinner = () => (
  <span
    className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-velmo-border border-t-velmo-blue"
    aria-hidden="true"
  />
);

const primary = 'rounded-md bg-velmo-blue px-3 py-1.5 text-sm font-medium text-white hover:brightness-110';
const secondary = 'rounded-md border border-velmo-border px-3 py-1.5 text-sm text-velmo-muted hover:text-velmo-text';

function OfferLine({ version }: { version: string | null }) {
  return (
    <p>
      {UPDATE_APP_NAME} <span className="font-mono text-velmo-blue">v{version ?? ''}</span> is available — you have v
      {APP_VERSION}.
    </p>
  );
}

const IndexingNote = () => (
  <p className="rounded border border-velmo-orange p-2 text-sm">
    Library indexing is running. Updating stops it; files indexed so far stay searchable, and a rescan after the
    restart picks up where it left off.
  </p>
);

function ErrorBox({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <pre className="max-h-[96px] overflow-y-auto whitespace-pre-wrap break-all rounded border border-velmo-border bg-velmo-bg p-2 font-mono text-xs">
      {error}
    </pre>
  );
}

function ProgressBar({ state }: { state: UpdateState }) {
  const known = state.totalBytes !== null && state.totalBytes > 0;
  const pct = known ? Math.min(100, (state.downloadedBytes / (state.totalBytes as number)) * 100) : 100;
  return (
    <div>
      <div className="h-2 w-full overflow-hidden rounded bg-velmo-border">
        <div
          data-testid="update-progress-fill"
          className={`h-full bg-velmo-blue transition-[width] duration-300 ${known ? '' : 'animate-pulse'}`}
          style={{ width: `${pct}%` }}
        />
      </div>
      <div className="mt-1 flex justify-between font-mono text-xs text-velmo-muted">
        <span>{formatBinarySize(state.downloadedBytes)}</span>
        <span>{known ? formatBinarySize(state.totalBytes as number) : '…'}</span>
      </div>
    </div>
  );
}

export interface UpdateDialogProps {
  updater: UpdaterApi;
  isIngesting: boolean;
  onClose: () => void;
}

export function UpdateDialog({ updater, isIngesting, onClose }: UpdateDialogProps) {
  const { state } = updater;
  const installing = state.phase === 'installing';
  const close = () => {
    updater.dismiss();
    onClose();
  };
  let body: ReactNode = null;
  switch (state.phase) {
    case 'checking':
      body = (
        <div className="flex items-center gap-2">
          <Spinner /> <span>Checking for updates…</span>
        </div>
      );
      break;
    case 'upToDate':
      body = (
        <>
          <p className="flex items-center gap-2">
            <CheckCircle size={18} className="text-green-400" />
            <span>
              {UPDATE_APP_NAME} is currently up to date. You're running v{APP_VERSION}.
            </span>
          </p>
          <div className="flex justify-end">
            <button type="button" className={secondary} onClick={close}>
              Close
            </button>
          </div>
        </>
      );
      break;
    case 'available':
      body = (
        <>
          <OfferLine version={state.version} />
          {renderReleaseNotes(state.notes)}
          {isIngesting && <IndexingNote />}
          <div className="flex justify-end gap-2">
            <button type="button" className={secondary} onClick={close}>
              Later
            </button>
            <button type="button" className={primary} onClick={() => void updater.download()}>
              Download update
            </button>
          </div>
        </>
      );
      break;
    case 'downloading':
      body = (
        <>
          <OfferLine version={state.version} />
          <ProgressBar state={state} />
          <p className="text-sm text-velmo-muted">You can close this window and keep working while the update downloads.</p>
          <div className="flex justify-end">
            <button type="button" className={secondary} onClick={close}>
              Hide
            </button>
          </div>
        </>
      );
      break;
    case 'ready':
      body = (
        <>
          <OfferLine version={state.version} />
          <p>
            Update downloaded and verified. {UPDATE_APP_NAME} will close, install, and reopen on v{state.version}.
          </p>
          {isIngesting && <IndexingNote />}
          <div className="flex justify-end gap-2">
            <button type="button" className={secondary} onClick={close}>
              Later
            </button>
            <button type="button" className={primary} onClick={() => void updater.installAndRestart()}>
              Restart &amp; install
            </button>
          </div>
        </>
      );
      break;
    case 'installing':
      body = (
        <div className="flex items-center gap-2">
          <Spinner /> <span>Installing — {UPDATE_APP_NAME} will restart itself in a moment…</span>
        </div>
      );
      break;
    case 'error':
      body = state.errorAfterPrepare ? (
        <>
          <p>
            The update couldn't be installed, and Velmo's search engine was already shut down for the restart. Relaunch
            Velmo to keep using the current version, then try again.
          </p>
          <ErrorBox error={state.error} />
          <div className="flex justify-end">
            <button type="button" className={primary} onClick={() => void updater.relaunchApp()}>
              Restart Velmo
            </button>
          </div>
        </>
      ) : (
        <>
          <p>The update couldn't be completed. Your current version is untouched, so you can keep working and try again.</p>
          <ErrorBox error={state.error} />
          <div className="flex justify-end">
            <button type="button" className={primary} onClick={() => void updater.retry()}>
              Try again
            </button>
          </div>
        </>
      );
      break;
    default:
      body = null;
  }
  return (
    <ModalFrame label="Software update" title="Software Update" onClose={close} widthClass="max-w-[28rem]" closable={!installing}>
      <div className="flex flex-col gap-3">{body}</div>
    </ModalFrame>
  );
}

/** Renders nothing after a rendering failure and asks the root to close the dialog. */
export class UpdateDialogBoundary extends Component<{ onFailure: () => void; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('[velmo-updater] update dialog failed to render:', error);
    this.props.onFailure();
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}

export function updateButtonTitle(state: UpdateState): string {
  switch (state.phase) {
    case 'available':
      return 'Update available';
    case 'downloading':
      return 'Downloading update…';
    case 'ready':
      return 'Restart to install update';
    case 'installing':
      return 'Installing update…';
    default:
      return 'Check for updates';
  }
}

export function UpdateButton({ state, onClick }: { state: UpdateState; onClick: () => void }) {
  const title = updateButtonTitle(state);
  const downloading = state.phase === 'downloading';
  const pct = downloading ? updatePercent(state.downloadedBytes, state.totalBytes) : null;
  const circumference = 2 * Math.PI * 13;
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onClick}
      className="relative flex h-7 w-7 items-center justify-center rounded-full border border-velmo-border text-velmo-muted hover:text-velmo-text"
    >
      {downloading ? (
        <>
          <svg width="28" height="28" viewBox="0 0 28 28" className="absolute inset-0" aria-hidden="true">
            <circle cx="14" cy="14" r="13" fill="none" stroke="rgb(30 30 36)" strokeWidth="2" />
            {pct !== null && (
              <circle
                cx="14"
                cy="14"
                r="13"
                fill="none"
                stroke="rgb(42 157 184)"
                strokeWidth="2"
                strokeDasharray={`${(circumference * pct) / 100} ${circumference}`}
                transform="rotate(-90 14 14)"
                style={{ transition: 'stroke-dasharray 300ms' }}
              />
            )}
          </svg>
          <span className="relative font-mono text-[9px]">{pct === null ? '…' : `${pct}%`}</span>
        </>
      ) : (
        <ArrowCircleUp size={16} />
      )}
      {(state.phase === 'available' || state.phase === 'ready') && (
        <span className="absolute -right-0.5 -top-0.5 h-2 w-2 rounded-full bg-velmo-orange" data-testid="update-dot" />
      )}
    </button>
  );
}
