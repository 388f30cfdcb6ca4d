// The page's HTTP client for the search sidecar. It learns the sidecar's port and bearer token from
// the back end once, retries requests whose connection failed (asking again for the endpoint, since a
// respawned sidecar listens on a new port), unwraps JSON envelopes and turns the sidecar's file-error
// headers into a typed error. The page services hold one `SidecarClient` (`useSidecar`), made from the
// page's bridge and logger; tests make their own.

import type { Bridge } from '../bridge';
import { serviceContext } from '../util/serviceContext';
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

export class FileUnavailableError extends Error {
  readonly fileId: number;
  readonly reason: UnavailableReason;

  constructor(fileId: number, reason: UnavailableReason = 'unreachable', message?: string) {
    super(message ?? (reason === 'missing' ? 'File is missing from its library' : 'File source is unavailable'));
    this.name = 'FileUnavailableError';
    this.fileId = fileId;
    this.reason = reason;
  }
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

/**
 * One page's sidecar client: the endpoint it learnt from the back end (through `bridge`), its
 * waveform requests in flight, and the logger its records go to (none: they go nowhere).
 */
export class SidecarClient {
  private cached: SidecarEndpoint | null = null;
  private readonly peaksInFlight = new Map<number, Promise<WaveformPeaks>>();

  constructor(
    private readonly bridge: Bridge,
    private readonly logger: WebLogger | null = null,
  ) {}

  private record(event: string, level: WebLevel, fields: WebFields): void {
    this.logger?.record(event, level, fields);
  }

  async endpoint(): Promise<SidecarEndpoint> {
    if (this.cached) return this.cached;
    let answer: SidecarEndpoint;
    try {
      answer = await this.bridge.invoke<SidecarEndpoint>('get_sidecar_endpoint');
    } catch (err) {
      throw new Error(typeof err === 'string' ? err : err instanceof Error ? err.message : JSON.stringify(err));
    }
    this.cached = { port: answer.port, token: typeof answer.token === 'string' ? answer.token : '' };
    this.record('sidecar.port_resolved', 'DEBUG', { port: answer.port });
    return this.cached;
  }

  forgetEndpoint(): void {
    this.cached = null;
  }

  async baseUrl(): Promise<string> {
    const { port } = await this.endpoint();
    return `http://127.0.0.1:${port}`;
  }

  async headers(extra?: HeadersInit): Promise<Headers> {
    const { token } = await this.endpoint();
    const headers = new Headers(extra);
    if (token) headers.set('Authorization', `Bearer ${token}`);
    return headers;
  }

  /** A request with up to four attempts; resolves to the response of any status. */
  async fetch(path: string, init: RequestInit = {}): Promise<Response> {
    const pauses = sidecarClientConfig.retryPausesMs;
    let lastError: unknown;
    for (let attempt = 0; attempt <= pauses.length; attempt++) {
      try {
        const base = await this.baseUrl();
        const headers = await this.headers(init.headers);
        return await fetch(base + path, { ...init, headers });
      } catch (err) {
        lastError = err;
        if (!isConnectionFailure(err) || init.signal?.aborted) throw err;
        if (attempt === pauses.length) break;
        this.record('sidecar.retry', 'WARN', { endpoint: endpointLabel(path), attempt: attempt + 1 });
        this.forgetEndpoint();
        await sleep(pauses[attempt], init.signal);
      }
    }
    throw lastError;
  }

  async json<T = unknown>(path: string, init: RequestInit = {}): Promise<SidecarEnvelope<T>> {
    const response = await this.fetch(path, init);
    if (response.status < 200 || response.status > 299) {
      this.record('request.failed', 'ERROR', { endpoint: endpointLabel(path), status: response.status });
    }
    return (await response.json()) as SidecarEnvelope<T>;
  }

  // --- route wrappers ---------------------------------------------------------------------------

  searchText(query: string, topK = 50, mode = 'hybrid', alpha = 0.6, scope?: SearchScope | null, options?: SearchOptions) {
    const body: JsonBody = { query, top_k: topK, mode, alpha };
    writeJsonFields(body, scope, options);
    return this.json('/search/text', jsonInit('POST', body));
  }

  searchTextIds(query: string, topK = 50, mode = 'hybrid', alpha = 0.6, scope?: SearchScope | null, options?: SearchOptions) {
    const body: JsonBody = { query, top_k: topK, mode, alpha, ids_only: true };
    writeJsonFields(body, scope, options);
    return this.json('/search/text', jsonInit('POST', body));
  }

  private audioRequest(file: Blob, topK: number, scope: SearchScope | null | undefined, options: SearchOptions | undefined, idsOnly: boolean) {
    const params = new URLSearchParams();
    params.set('top_k', String(topK));
    if (idsOnly) params.set('ids_only', 'true');
    const form = new FormData();
    form.append('file', file, (file as File).name ?? 'audio');
    writeScopeParams(params, scope);
    writeOptionsParams(params, options, form);
    return this.json(`/search/audio?${params.toString()}`, { method: 'POST', body: form });
  }

  searchAudio(file: Blob, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
    return this.audioRequest(file, topK, scope, options, false);
  }

  searchAudioIds(file: Blob, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
    return this.audioRequest(file, topK, scope, options, true);
  }

  searchAudioPath(path: string, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
    const body: JsonBody = { path, top_k: topK };
    writeJsonFields(body, scope, options);
    return this.json('/search/audio-path', jsonInit('POST', body));
  }

  searchAudioPathIds(path: string, topK = 50, scope?: SearchScope | null, options?: SearchOptions) {
    const body: JsonBody = { path, top_k: topK, ids_only: true };
    writeJsonFields(body, scope, options);
    return this.json('/search/audio-path', jsonInit('POST', body));
  }

  browse(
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
    return this.json(`/library/browse?${params.toString()}`, { method: 'GET' });
  }

  libraryStatus() {
    return this.json('/library/status', { method: 'GET' });
  }
  getLibraries() {
    return this.json('/library/setup', { method: 'GET' });
  }
  setLibraries(paths: string[]) {
    return this.json('/library/setup', jsonInit('POST', { paths }));
  }
  removeLibrary(path: string) {
    return this.json('/library/remove', jsonInit('POST', { path }));
  }
  setIgnored(path: string, ignored: boolean) {
    return this.json('/library/ignore', jsonInit('POST', { path, ignored }));
  }
  setEnabled(path: string, enabled: boolean) {
    return this.json('/library/enabled', jsonInit('POST', { path, enabled }));
  }
  remapLibrary(oldRoot: string, newRoot: string, force = false) {
    return this.json('/library/remap', jsonInit('POST', { old_root: oldRoot, new_root: newRoot, force }));
  }
  rehashLibrary(path: string) {
    return this.json('/library/rehash', jsonInit('POST', { path }));
  }
  rescan(force = false, paths?: string[]) {
    const body: JsonBody = { force };
    if (paths) body.paths = paths;
    return this.json('/library/rescan', jsonInit('POST', body));
  }
  libraryFolders() {
    return this.json('/library/folders', { method: 'GET' });
  }
  stopIndexing() {
    return this.json('/library/stop', { method: 'POST' });
  }
  repairIndex() {
    return this.json('/library/repair-index', { method: 'POST' });
  }
  favorites() {
    return this.json('/favorites', { method: 'GET' });
  }
  addFavorite(filePath: string) {
    return this.json('/favorites', jsonInit('POST', { file_path: filePath }));
  }
  removeFavorite(filePath: string) {
    return this.json('/favorites', jsonInit('DELETE', { file_path: filePath }));
  }
  addFolderFavorite(libraryRoot: string, folderPath = '') {
    return this.json('/favorites/folder', jsonInit('POST', { library_root: libraryRoot, folder_path: folderPath }));
  }
  removeFolderFavorite(libraryRoot: string, folderPath = '') {
    return this.json('/favorites/folder', jsonInit('DELETE', { library_root: libraryRoot, folder_path: folderPath }));
  }
  renameFolderFavorite(libraryRoot: string, folderPath: string, displayName: string) {
    return this.json(
      '/favorites/folder/name',
      jsonInit('POST', { library_root: libraryRoot, folder_path: folderPath, display_name: displayName }),
    );
  }
  addExclusion(libraryRoot: string, relativePath: string) {
    return this.json('/favorites/exclusion', jsonInit('POST', { library_root: libraryRoot, relative_path: relativePath }));
  }
  removeExclusion(libraryRoot: string, relativePath: string) {
    return this.json('/favorites/exclusion', jsonInit('DELETE', { library_root: libraryRoot, relative_path: relativePath }));
  }
  deviceSettings() {
    return this.json('/settings/device', { method: 'GET' });
  }
  putDeviceSettings(body: unknown) {
    return this.json('/settings/device', jsonInit('PUT', body));
  }

  // --- raw requests (one attempt each) ----------------------------------------------------------

  private async rawFetch(path: string, init: RequestInit = {}): Promise<Response> {
    const base = await this.baseUrl();
    const headers = await this.headers(init.headers);
    return fetch(base + path, { ...init, headers });
  }

  peaks(fileId: number): Promise<WaveformPeaks> {
    const existing = this.peaksInFlight.get(fileId);
    if (existing) return existing;
    const request = (async () => {
      const response = await this.rawFetch(`/file/${fileId}/waveform`, { method: 'GET' });
      if (!response.ok) {
        const reason = unavailableReason(response);
        if (reason) {
          this.record('file_unavailable', 'WARN', { file_id: fileId, reason });
          throw new FileUnavailableError(fileId, reason);
        }
        throw new Error(`waveform fetch failed: ${response.status}`);
      }
      return parseWaveformPeaks(await response.arrayBuffer());
    })();
    const tracked = request.finally(() => {
      if (this.peaksInFlight.get(fileId) === tracked) this.peaksInFlight.delete(fileId);
    });
    this.peaksInFlight.set(fileId, tracked);
    return tracked;
  }

  async probeFile(fileId: number): Promise<FileReadability> {
    try {
      const response = await this.rawFetch(`/file/${fileId}/stream`, { method: 'GET', headers: { Range: 'bytes=0-0' } });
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

  async streamUrl(fileId: number): Promise<string> {
    return `${await this.baseUrl()}/file/${fileId}/stream`;
  }

  async fetchStream(fileId: number, init: RequestInit = {}): Promise<Response> {
    const url = await this.streamUrl(fileId);
    const headers = await this.headers(init.headers);
    return fetch(url, { ...init, headers });
  }

  private async healthResponse(): Promise<Response> {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), sidecarClientConfig.healthTimeoutMs);
    try {
      return await this.rawFetch('/health', { method: 'GET', signal: controller.signal });
    } finally {
      clearTimeout(timer);
    }
  }

  async healthOk(): Promise<boolean> {
    try {
      const response = await this.healthResponse();
      void response.body?.cancel().catch(() => {});
      return response.ok;
    } catch {
      return false;
    }
  }

  async health(): Promise<{ reachable: boolean; modelReady: boolean }> {
    try {
      const response = await this.healthResponse();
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
}

export const [SidecarContext, useSidecar] = serviceContext<SidecarClient>('the sidecar client');
