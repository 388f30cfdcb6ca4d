// The page's HTTP client for the search sidecar. It learns the sidecar's port and bearer token from
// the back end once, retries requests whose connection failed (asking again for the endpoint, since a
// respawned sidecar listens on a new port), unwraps JSON envelopes and turns the sidecar's file-error
// headers into a typed error.

import type { Bridge } from '../bridge';
import type { WebFields, WebLevel, WebLogger } from '../diagnostics/webLogger';
import type { ScopeEntry, SearchScope } from '../scope/model';
import {
  writeBrowseParams,
  writeOptionsJson,
  writeOptionsParams,
  writeScopeJson,
  writeScopeParams,
  type JsonBody,
  type PropertyFilters,
  type SearchOptions,
} from '../search/serialize';

export interface SidecarEndpoint {
  port: number;
  token: string;
}

export interface SidecarEnvelope<T = unknown> {
  success: boolean;
  data?: T;
  error?: string;
}

export interface WaveformPeaks {
  channels: number;
  peaks: Float32Array[];
}

export type FileReadability = 'readable' | 'missing' | 'unavailable' | 'unknown';
export type UnavailableReason = 'missing' | 'unreachable';

export interface SidecarClientConfig {
  retryPausesMs: number[];
  healthTimeoutMs: number;
  keepAliveIntervalMs: number;
}

export const sidecarClientConfig: SidecarClientConfig = {
  retryPausesMs: [250, 500, 1000],
  healthTimeoutMs: 2000,
  keepAliveIntervalMs: 15000,
};

// The page's bridge (which asks the back end for the endpoint) and logger, handed over by bootstrap.
// Without a bridge there is no endpoint; records made without a logger go nowhere.
let bridge: Bridge | null = null;
let logger: WebLogger | null = null;

export function setSidecarBridge(next: Bridge | null): void {
  bridge = next;
}

export function setSidecarLogger(next: WebLogger | null): void {
  logger = next;
}

function record(event: string, level: WebLevel, fields: WebFields): void {
  logger?.record(event, level, fields);
}

export class FileUnavailableError extends Error {
  readonly fileId: number;
  readonly reason: UnavailableReason;

  constructor(fileId: number, reason: UnavailableReason = 'unreachable', message?: string) {
    super(message ?? (reason === 'missing' ? 'File is missing from its library' : 'File source is unavailable'));
    this.name = 'FileUnavailableError';
    this.fileId = fileId;
    this.reason = reason;
    record('file_unavailable', 'WARN', { file_id: fileId, reason });
  }
}

let cached: SidecarEndpoint | null = null;

export async function sidecarEndpoint(): Promise<SidecarEndpoint> {
  if (cached) return cached;
  let answer: SidecarEndpoint;
  try {
    if (!bridge) throw 'get_sidecar_endpoint: no desktop host';
    answer = await bridge.invoke<SidecarEndpoint>('get_sidecar_endpoint');
  } catch (err) {
    throw new Error(typeof err === 'string' ? err : err instanceof Error ? err.message : JSON.stringify(err));
  }
  cached = { port: answer.port, token: typeof answer.token === 'string' ? answer.token : '' };
  record('sidecar.port_resolved', 'DEBUG', { port: answer.port });
  return cached;
}

export function forgetSidecarEndpoint(): void {
  cached = null;
}

export async function sidecarBaseUrl(): Promise<string> {
  const { port } = await sidecarEndpoint();
  return `http://127.0.0.1:${port}`;
}

export async function sidecarHeaders(extra?: HeadersInit): Promise<Headers> {
  const { token } = await sidecarEndpoint();
  const headers = new Headers(extra);
  if (token) headers.set('Authorization', `Bearer ${token}`);
  return headers;
}

/** The request path without its query, each "/<digits>" written "/{id}". */
export function endpointLabel(path: string): string {
  const bare = path.split(/[?#]/, 1)[0];
  return bare.replace(/\/\d+/g, '/{id}');
}

function isConnectionFailure(err: unknown): boolean {
  return err instanceof TypeError;
}

function sleep(ms: number, signal?: AbortSignal | null): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason ?? new DOMException('Aborted', 'AbortError'));
      return;
    }
    const t = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(t);
      reject(signal?.reason ?? new DOMException('Aborted', 'AbortError'));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

/** A request with up to four attempts; resolves to the response of any status. */
export async function sidecarFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const pauses = sidecarClientConfig.retryPausesMs;
  let lastError: unknown;
  for (let attempt = 0; attempt <= pauses.length; attempt++) {
    try {
      const base = await sidecarBaseUrl();
      const headers = await sidecarHeaders(init.headers);
      return await fetch(base + path, { ...init, headers });
    } catch (err) {
      lastError = err;
      if (!isConnectionFailure(err) || init.signal?.aborted) throw err;
      if (attempt === pauses.length) break;
      record('sidecar.retry', 'WARN', { endpoint: endpointLabel(path), attempt: attempt + 1 });
      forgetSidecarEndpoint();
      await sleep(pauses[attempt], init.signal);
    }
  }
  throw lastError;
}

export async function sidecarJson<T = unknown>(path: string, init: RequestInit = {}): Promise<SidecarEnvelope<T>> {
  const response = await sidecarFetch(path, init);
  if (response.status < 200 || response.status > 299) {
    record('request.failed', 'ERROR', { endpoint: endpointLabel(path), status: response.status });
  }
  return (await response.json()) as SidecarEnvelope<T>;
}

function jsonInit(method: string, body?: unknown): RequestInit {
  if (body === undefined) return { method };
  return { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

// --- scope and option fields ------------------------------------------------------------------
//
// How a scope, an exclusion list, filters and search options are written into a request is the
// search model's serialisation (search/serialize); the route wrappers call it directly.

function writeJsonFields(body: JsonBody, scope: SearchScope | null | undefined, options: SearchOptions | null | undefined): void {
  writeScopeJson(body, scope);
  writeOptionsJson(body, options);
}

// --- route wrappers -----------------------------------------------------------------------------

export function sidecarSearchText(
  query: string,
  topK = 50,
  mode = 'hybrid',
  alpha = 0.6,
  scope?: SearchScope | null,
  options?: SearchOptions,
) {
  const body: JsonBody = { query, top_k: topK, mode, alpha };
  writeJsonFields(body, scope, options);
  return sidecarJson('/search/text', jsonInit('POST', body));
}

export function sidecarSearchTextIds(
  query: string,
  topK = 50,
  mode = 'hybrid',
  alpha = 0.6,
  scope?: SearchScope | null,
  options?: SearchOptions,
) {
  const body: JsonBody = { query, top_k: topK, mode, alpha, ids_only: true };
  writeJsonFields(body, scope, options);
  return sidecarJson('/search/text', jsonInit('POST', body));
}

function audioRequest(file: Blob, topK: number, scope: SearchScope | null | undefined, options: SearchOptions | undefined, idsOnly: boolean) {
  const params = new URLSearchParams();
  params.set('top_k', String(topK));
  if (idsOnly) params.set('ids_only', 'true');
  const form = new FormData();
  form.append('file', file, (file as File).name ?? 'audio');
  writeScopeParams(params, scope);
  writeOptionsParams(params, options, form);
  return sidecarJson(`/search/audio?${params.toString()}`, { method: 'POST', body: form });
}

export function sidecarSearchAudio(file: Blob, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
  return audioRequest(file, topK, scope, options, false);
}

export function sidecarSearchAudioIds(file: Blob, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
  return audioRequest(file, topK, scope, options, true);
}

export function sidecarSearchAudioPath(path: string, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
  const body: JsonBody = { path, top_k: topK };
  writeJsonFields(body, scope, options);
  return sidecarJson('/search/audio-path', jsonInit('POST', body));
}

export function sidecarSearchAudioPathIds(path: string, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
  const body: JsonBody = { path, top_k: topK, ids_only: true };
  writeJsonFields(body, scope, options);
  return sidecarJson('/search/audio-path', jsonInit('POST', body));
}

export function sidecarBrowse(
  limit = 100,
  offset = 0,
  scope?: SearchScope | null,
  filters?: PropertyFilters,
  shuffle = false,
  seed?: number | null,
  excludedScopes?: ScopeEntry[],
) {
  const params = new URLSearchParams();
  params.set('limit', String(limit));
  params.set('offset', String(offset));
  writeScopeParams(params, scope);
  writeBrowseParams(params, { filters, shuffle, seed, excludedScopes });
  return sidecarJson(`/library/browse?${params.toString()}`, { method: 'GET' });
}

export const sidecarLibraryStatus = () => sidecarJson('/library/status', { method: 'GET' });
export const sidecarGetLibraries = () => sidecarJson('/library/setup', { method: 'GET' });
export const sidecarSetLibraries = (paths: string[]) => sidecarJson('/library/setup', jsonInit('POST', { paths }));
export const sidecarRemoveLibrary = (path: string) => sidecarJson('/library/remove', jsonInit('POST', { path }));
export const sidecarSetIgnored = (path: string, ignored: boolean) =>
  sidecarJson('/library/ignore', jsonInit('POST', { path, ignored }));
export const sidecarSetEnabled = (path: string, enabled: boolean) =>
  sidecarJson('/library/enabled', jsonInit('POST', { path, enabled }));
export const sidecarRemapLibrary = (oldRoot: string, newRoot: string, force = false) =>
  sidecarJson('/library/remap', jsonInit('POST', { old_root: oldRoot, new_root: newRoot, force }));
export const sidecarRehashLibrary = (path: string) => sidecarJson('/library/rehash', jsonInit('POST', { path }));
export function sidecarRescan(force = false, paths?: string[]) {
  const body: JsonBody = { force };
  if (paths) body.paths = paths;
  return sidecarJson('/library/rescan', jsonInit('POST', body));
}
export const sidecarLibraryFolders = () => sidecarJson('/library/folders', { method: 'GET' });
export const sidecarStopIndexing = () => sidecarJson('/library/stop', { method: 'POST' });
export const sidecarRepairIndex = () => sidecarJson('/library/repair-index', { method: 'POST' });
export const sidecarFavorites = () => sidecarJson('/favorites', { method: 'GET' });
export const sidecarAddFavorite = (filePath: string) =>
  sidecarJson('/favorites', jsonInit('POST', { file_path: filePath }));
export const sidecarRemoveFavorite = (filePath: string) =>
  sidecarJson('/favorites', jsonInit('DELETE', { file_path: filePath }));
export const sidecarAddFolderFavorite = (libraryRoot: string, folderPath = '') =>
  sidecarJson('/favorites/folder', jsonInit('POST', { library_root: libraryRoot, folder_path: folderPath }));
export const sidecarRemoveFolderFavorite = (libraryRoot: string, folderPath = '') =>
  sidecarJson('/favorites/folder', jsonInit('DELETE', { library_root: libraryRoot, folder_path: folderPath }));
export const sidecarRenameFolderFavorite = (libraryRoot: string, folderPath: string, displayName: string) =>
  sidecarJson(
    '/favorites/folder/name',
    jsonInit('POST', { library_root: libraryRoot, folder_path: folderPath, display_name: displayName }),
  );
export const sidecarAddExclusion = (libraryRoot: string, relativePath: string) =>
  sidecarJson('/favorites/exclusion', jsonInit('POST', { library_root: libraryRoot, relative_path: relativePath }));
export const sidecarRemoveExclusion = (libraryRoot: string, relativePath: string) =>
  sidecarJson('/favorites/exclusion', jsonInit('DELETE', { library_root: libraryRoot, relative_path: relativePath }));
export const sidecarDeviceSettings = () => sidecarJson('/settings/device', { method: 'GET' });
export const sidecarPutDeviceSettings = (body: unknown) => sidecarJson('/settings/device', jsonInit('PUT', body));

// --- raw requests (one attempt each) ------------------------------------------------------------

async function rawFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const base = await sidecarBaseUrl();
  const headers = await sidecarHeaders(init.headers);
  return fetch(base + path, { ...init, headers });
}

/** Parses the binary waveform answer: u16 channels, u16 peaks per channel, then the float blocks. */
export function parseWaveformPeaks(buffer: ArrayBuffer): WaveformPeaks {
  if (buffer.byteLength < 4) throw new Error('waveform answer is too short');
  const view = new DataView(buffer);
  const channels = view.getUint16(0, true);
  const n = view.getUint16(2, true);
  if (buffer.byteLength < 4 + channels * n * 4) throw new Error('waveform answer is truncated');
  const peaks: Float32Array[] = [];
  for (let c = 0; c < channels; c++) {
    const start = 4 + c * 4 * n;
    // Float32Array views need 4-byte alignment, which every block start has.
    peaks.push(new Float32Array(buffer, start, n));
  }
  return { channels, peaks };
}

function unavailableReason(response: Response): UnavailableReason | null {
  if (response.headers.get('X-Velmo-Error') !== 'file_unavailable') return null;
  return response.headers.get('X-Velmo-Error-Reason') === 'missing' ? 'missing' : 'unreachable';
}

const peaksInFlight = new Map<number, Promise<WaveformPeaks>>();

export function sidecarPeaks(fileId: number): Promise<WaveformPeaks> {
  const existing = peaksInFlight.get(fileId);
  if (existing) return existing;
  const request = (async () => {
    const response = await rawFetch(`/file/${fileId}/waveform`, { method: 'GET' });
    if (!response.ok) {
      const reason = unavailableReason(response);
      if (reason) throw new FileUnavailableError(fileId, reason);
      throw new Error(`waveform fetch failed: ${response.status}`);
    }
    return parseWaveformPeaks(await response.arrayBuffer());
  })();
  const tracked = request.finally(() => {
    if (peaksInFlight.get(fileId) === tracked) peaksInFlight.delete(fileId);
  });
  peaksInFlight.set(fileId, tracked);
  return tracked;
}

export async function sidecarProbeFile(fileId: number): Promise<FileReadability> {
  try {
    const response = await rawFetch(`/file/${fileId}/stream`, { method: 'GET', headers: { Range: 'bytes=0-0' } });
    const reason = unavailableReason(response);
    if (reason) {
      void response.body?.cancel().catch(() => {});
      return reason === 'missing' ? 'missing' : 'unavailable';
    }
    if (response.status === 206 || response.status === 200) {
      await response.body?.cancel().catch(() => {});
      return 'readable';
    }
    void response.body?.cancel().catch(() => {});
    return 'unknown';
  } catch {
    return 'unknown';
  }
}

export async function sidecarStreamUrl(fileId: number): Promise<string> {
  return `${await sidecarBaseUrl()}/file/${fileId}/stream`;
}

export async function sidecarFetchStream(fileId: number, init: RequestInit = {}): Promise<Response> {
  const url = await sidecarStreamUrl(fileId);
  const headers = await sidecarHeaders(init.headers);
  return fetch(url, { ...init, headers });
}

async function healthResponse(): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), sidecarClientConfig.healthTimeoutMs);
  try {
    return await rawFetch('/health', { method: 'GET', signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

export async function sidecarHealthOk(): Promise<boolean> {
  try {
    const response = await healthResponse();
    void response.body?.cancel().catch(() => {});
    return response.ok;
  } catch {
    return false;
  }
}

export async function sidecarHealth(): Promise<{ reachable: boolean; modelReady: boolean }> {
  try {
    const response = await healthResponse();
    if (!response.ok) {
      void response.body?.cancel().catch(() => {});
      return { reachable: false, modelReady: false };
    }
    let modelReady = false;
    try {
      const body = (await response.json()) as { data?: { model_ready?: unknown } } | null;
      modelReady = body?.data?.model_ready === true;
    } catch {
      /* a 2xx answer without a readable body is still reachable */
    }
    return { reachable: true, modelReady };
  } catch {
    return { reachable: false, modelReady: false };
  }
}

/** Test seam. */
export function resetSidecarClientForTests(): void {
  cached = null;
  bridge = null;
  logger = null;
  peaksInFlight.clear();
}
