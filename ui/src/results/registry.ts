// Files the sidecar could not serve this session, and the background pass that probes them again so
// that a mark goes away once its source is back.
import type { FileReadability } from '../sidecar/client';

export type UnavailableReason = 'unreachable' | 'missing';

export interface RegistryEntry {
  root: string | null;
  gen: number;
  reason: UnavailableReason;
}

export interface RegistryConfig {
  minPassGapMs: number;
  maxPerPass: number;
}

export const registryConfig: RegistryConfig = { minPassGapMs: 8000, maxPerPass: 32 };

const bare = (p: string) => p.replace(/[\\/]+$/, '');

export class SourceRegistry {
  private entries = new Map<number, RegistryEntry>();
  private genCounter = 0;
  private lastProbed = new Map<number, number>();
  private passCounter = 0;
  private lastPassStart: number | null = null;
  private running = false;
  private listeners = new Set<() => void>();

  constructor(
    private probe: (fileId: number) => Promise<FileReadability>,
    private now: () => number = () => Date.now(),
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed() {
    for (const fn of [...this.listeners]) fn();
  }

  /** File id to reason, in registry order. */
  view(): Map<number, UnavailableReason> {
    return new Map([...this.entries].map(([id, e]) => [id, e.reason]));
  }

  entry(id: number): RegistryEntry | undefined {
    return this.entries.get(id);
  }

  get isRunning(): boolean {
    return this.running;
  }

  markSourceUnavailable(fileId: number, root: string | null, reason: UnavailableReason = 'unreachable'): void {
    const gen = ++this.genCounter;
    this.entries.delete(fileId);
    this.entries.set(fileId, { root, gen, reason });
    this.changed();
  }

  markSourceAvailable(fileId: number): void {
    if (this.entries.delete(fileId)) this.changed();
  }

  /** Starts a re-probe pass when one is due; resolves when it ends (at once when none starts). */
  async considerPass(offlineRoots: readonly string[]): Promise<void> {
    if (this.entries.size === 0 || this.running) return;
    const t = this.now();
    if (this.lastPassStart !== null && t - this.lastPassStart < registryConfig.minPassGapMs) return;
    for (const id of [...this.lastProbed.keys()]) if (!this.entries.has(id)) this.lastProbed.delete(id);
    const offline = new Set(offlineRoots.map(bare));
    const ranked = [...this.entries]
      .map(([id, e], order) => ({ id, e, order, last: this.lastProbed.get(id) ?? 0 }))
      .filter((c) => c.e.root === null || !offline.has(bare(c.e.root)))
      .sort((a, b) => a.last - b.last || a.order - b.order)
      .slice(0, registryConfig.maxPerPass);
    if (ranked.length === 0) return;
    const pass = ++this.passCounter;
    for (const c of ranked) this.lastProbed.set(c.id, pass);
    this.lastPassStart = t;
    this.running = true;
    try {
      for (const c of ranked) {
        let answer: FileReadability;
        try {
          answer = await this.probe(c.id);
        } catch {
          answer = 'unknown';
        }
        const now = this.entries.get(c.id);
        if (!now || now.gen !== c.e.gen) continue;
        if (answer === 'readable') {
          this.entries.delete(c.id);
          this.changed();
        } else if (answer === 'missing' || answer === 'unavailable') {
          const reason: UnavailableReason = answer === 'missing' ? 'missing' : 'unreachable';
          if (reason !== now.reason) {
            this.entries.set(c.id, { ...now, reason });
            this.changed();
          }
        }
      }
    } finally {
      this.running = false;
    }
  }
}
