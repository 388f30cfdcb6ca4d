// The page's diagnostic records. They are queued in memory and handed in batches to the back end's
// intake (`diag_ingest`), which writes the accepted ones to the web log. The logger never throws and
// never blocks its caller; outside the desktop host it does nothing.

import { hasBridge, invoke } from '../bridge';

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

export const webLoggerConfig: WebLoggerConfig = { flushDelayMs: 1000, flushAtCount: 50, queueCap: 500 };

const loadedAt = typeof performance !== 'undefined' ? performance.now() : Date.now();

let queue: WebRecord[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
let seq = 0;
let context: LaunchContext | null = null;
let contextRequested = false;
let hooksInstalled = false;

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

/** Starts the one launch-context request (first call only) and returns what has arrived so far. */
export function launchContext(): LaunchContext | null {
  if (!contextRequested && hasBridge()) {
    contextRequested = true;
    invoke<LaunchContext>('diag_launch_context').then(
      (answer) => {
        if (answer && typeof answer === 'object') context = answer;
      },
      () => {
        /* every record carries an empty launch id */
      },
    );
  }
  return context;
}

export function recordWebEvent(event: string, level: WebLevel, fields?: WebFields): void {
  try {
    if (!hasBridge()) return;
    const record: WebRecord = {
      ts: new Date().toISOString(),
      mono_ms: monoMs(),
      launch_id: launchContext()?.launch_id ?? '',
      proc: 'web',
      seq: seq++,
      level,
      event,
      msg: event,
      fields: fields ?? {},
    };
    queue.push(record);
    if (queue.length > webLoggerConfig.queueCap) queue.splice(0, queue.length - webLoggerConfig.queueCap);
    const immediate = webLevels[level] >= webLevels.ERROR || queue.length >= webLoggerConfig.flushAtCount;
    scheduleFlush(immediate);
  } catch {
    /* the logger never fails its caller */
  }
}

function scheduleFlush(immediate: boolean): void {
  if (immediate) {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    flushWebRecords();
    return;
  }
  if (timer !== null) return;
  timer = setTimeout(() => {
    timer = null;
    flushWebRecords();
  }, webLoggerConfig.flushDelayMs);
}

export function flushWebRecords(): void {
  try {
    if (queue.length === 0) return;
    const records = queue;
    queue = [];
    invoke('diag_ingest', { records }).catch(() => {
      /* the batch is lost */
    });
  } catch {
    /* ignored */
  }
}

export function installPageHooks(): void {
  if (hooksInstalled) return;
  hooksInstalled = true;
  try {
    launchContext();
    window.addEventListener('error', (e: ErrorEvent) => {
      recordWebEvent('error.uncaught', 'ERROR', { error_class: errorClass(e.error), where: 'window' });
    });
    window.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
      recordWebEvent('error.uncaught', 'ERROR', { error_class: errorClass(e.reason), where: 'unhandledrejection' });
    });
    window.addEventListener('beforeunload', () => flushWebRecords());
  } catch {
    /* ignored */
  }
}

/** Test seam: the queue as it stands, and a fresh logger. */
export function queuedWebRecords(): readonly WebRecord[] {
  return queue;
}

export function resetWebLoggerForTests(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  queue = [];
  seq = 0;
  context = null;
  contextRequested = false;
  hooksInstalled = false;
}
