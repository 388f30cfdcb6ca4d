// The page's side of the updater plugin: check against the feed, download with progress, install,
// and release the plugin's resources.
import type { Bridge } from '../bridge';

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number } }
  | { event: 'Finished'; data?: unknown };

export interface UpdateOffer {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
  download(onEvent: (e: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export interface Updater {
  check(options: { timeout: number }): Promise<UpdateOffer | null>;
}

interface OfferMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

function makeOffer(bridge: Bridge, meta: OfferMetadata): UpdateOffer {
  let bytesRid: number | null = null;
  return {
    ...meta,
    async download(onEvent) {
      const channel = bridge.channel<DownloadEvent>(onEvent);
      try {
        const answer = await bridge.invoke<unknown>('plugin:updater|download', { onEvent: channel, rid: meta.rid });
        if (typeof answer === 'number') bytesRid = answer;
        else if (answer && typeof answer === 'object' && typeof (answer as { rid?: unknown }).rid === 'number')
          bytesRid = (answer as { rid: number }).rid;
      } finally {
        channel.close();
      }
    },
    async install() {
      if (bytesRid === null) throw new Error('the update has not been downloaded');
      await bridge.invoke('plugin:updater|install', { updateRid: meta.rid, bytesRid });
    },
    async close() {
      await bridge.invoke('plugin:resources|close', { rid: meta.rid });
      if (bytesRid !== null) await bridge.invoke('plugin:resources|close', { rid: bytesRid }).catch(() => {});
    },
  };
}

/** The back end's updater plugin, reached through `bridge`. */
export function createPluginUpdater(bridge: Bridge): Updater {
  return {
    async check(options) {
      const meta = await bridge.invoke<OfferMetadata | null>('plugin:updater|check', { ...options });
      if (!meta || typeof meta !== 'object' || typeof meta.rid !== 'number') return null;
      return makeOffer(bridge, meta);
    },
  };
}
