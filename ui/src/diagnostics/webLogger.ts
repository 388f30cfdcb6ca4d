// The page's diagnostic records. They are queued in memory and handed in batches to the back end's
// intake (`diag_ingest`), which writes the accepted ones to the web log. The logger never throws and
// never blocks its caller; outside the desktop host it does nothing. Bootstrap creates the page's one
// logger (before the root, so the page hooks catch early errors) and the root provides it to the page;
// tests create their own.

import type { Bridge } from '../bridge';
import { serviceContext } from '../util/serviceContext';

export const webLevels = { TRACE: 10, DEBUG: 20, INFO: 30, WARN: 40, ERROR: 50, FATAL: 60 } as const;
export type WebLevel = keyof typeof webLevels;

export type WebFields = Record<string, unknown>;

export interface WebRecord {
  ts: string;
  mono_ms: number;
  launch_id: string;
  proc: 'web';
  seq: number;
  level: WebLevel;
  event: string;
  msg: string;
  fields: WebFields;
}

export interface LaunchContext {
  launch_id: string;
  app_version: string;
  variant: string;
}

export interface WebLoggerConfig {
  flushDelayMs: number;
  flushAtCount: number;
  queueCap: number;
}

export const webLoggerDefaults: Readonly<WebLoggerConfig> = { flushDelayMs: 1000, flushAtCount: 50, queueCap: 500 };

const loadedAt = typeof performance !== 'undefined' ? performance.now() : Date.now();

function monoMs(): number {
  const now = typeof performance !== 'undefined' ? performance.now() : Date.now();
  return Math.round(now - loadedAt);
}

/** The name of an error ("Error" when empty), else the type name of the value. */
export function errorClass(value: unknown): string {
  if (value instanceof Error) return value.name || 'Error';
  if (value === null) return 'object';
  return typeof value;
}

/** One page's diagnostic logger: its queue, its flush timer, its record counter and its launch context. */
export class WebLogger {
  readonly config: WebLoggerConfig;
  private queue: WebRecord[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private seq = 0;
  private context: LaunchContext | null = null;
  private contextRequested = false;
  private hooksInstalled = false;

  constructor(
    private readonly bridge: Bridge,
    config: Partial<WebLoggerConfig> = {},
  ) {
    this.config = { ...webLoggerDefaults, ...config };
  }

  /** Starts the one launch-context request (first call only) and returns what has arrived so far. */
  launchContext(): LaunchContext | null {
    if (!this.contextRequested && this.bridge.present) {
      this.contextRequested = true;
      this.bridge.invoke<LaunchContext>('diag_launch_context').then(
        (answer) => {
          if (answer && typeof answer === 'object') this.context = answer;
        },
        () => {
          /* every record carries an empty launch id */
        },
      );
    }
    return this.context;
  }

  record(event: string, level: WebLevel, fields?: WebFields): void {
    try {
      if (!this.bridge.present) return;
      const record: WebRecord = {
        ts: new Date().toISOString(),
        mono_ms: monoMs(),
        launch_id: this.launchContext()?.launch_id ?? '',
        proc: 'web',
        seq: this.seq++,
        level,
        event,
        msg: event,
        fields: fields ?? {},
      };
      const queue = this.queue;
      queue.push(record);
      if (queue.length > this.config.queueCap) queue.splice(0, queue.length - this.config.queueCap);
      const immediate = webLevels[level] >= webLevels.ERROR || queue.length >= this.config.flushAtCount;
      this.scheduleFlush(immediate);
    } catch {
      /* the logger never fails its caller */
    }
  }

  private scheduleFlush(immediate: boolean): void {
    if (immediate) {
      if (this.timer !== null) {
        clearTimeout(this.timer);
        this.timer = null;
      }
      this.flush();
      return;
    }
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, this.config.flushDelayMs);
  }

  flush(): void {
    try {
      if (this.queue.length === 0) return;
      const records = this.queue;
      this.queue = [];
      this.bridge.invoke('diag_ingest', { records }).catch(() => {
        /* the batch is lost */
      });
    } catch {
      /* ignored */
    }
  }

  installPageHooks(): void {
    if (this.hooksInstalled) return;
    this.hooksInstalled = true;
    try {
      this.launchContext();
      window.addEventListener('error', (e: ErrorEvent) => {
        this.record('error.uncaught', 'ERROR', { error_class: errorClass(e.error), where: 'window' });
      });
      window.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
        this.record('error.uncaught', 'ERROR', { error_class: errorClass(e.reason), where: 'unhandledrejection' });
      });
      window.addEventListener('beforeunload', () => this.flush());
    } catch {
      /* ignored */
    }
  }

  /** The records not yet handed over, as they stand. */
  queued(): readonly WebRecord[] {
    return this.queue;
  }
}

export const [WebLoggerContext, useWebLogger] = serviceContext<WebLogger>('WebLogger');
