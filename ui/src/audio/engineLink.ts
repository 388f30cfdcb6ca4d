// What a page and the native audio engine share to stay in step: the page's audio id block with the
// two counters drawn from it (transport seqs and load request ids), and the offset between the
// page's clock and the engine's. One link per page; the native client owns it and its players read it.
import type { Bridge } from '../bridge';

export const engineLinkConfig = { blockTimeoutMs: 2000 };

const BLOCK = 4294967296;

/** A refusal of the native audio side, as its commands answer it. */
export interface AudioError {
  code: string;
  message: string;
  action?: null;
}

/** The live values a player reads at each command (the waveform's selection and loop flags). */
export interface LiveRefs {
  selection: { current: { start: number; end: number } | null };
  loopSelection: { current: boolean };
  loopFile: { current: boolean };
}

function messageOf(err: unknown): string {
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

const OUT_OF_STEP = ". Velmo's interface and its audio engine are out of step for this window.";

function unattached(detail: string): AudioError {
  return {
    code: 'audio_client_unattached',
    message:
      "this page could not take an audio id block, so nothing it sends can be ordered against the engine (" +
      detail +
      ')' +
      OUT_OF_STEP,
    action: null,
  };
}

function spent(detail: string): AudioError {
  return {
    code: 'audio_client_unattached',
    message: "this page's audio id block is spent (" + detail + ')' + OUT_OF_STEP,
    action: null,
  };
}

function pageNowMs(): number {
  return performance.now();
}

export class EngineLink {
  private idBase = 0;
  private blockNumber = 0;
  private highestIssued = 0;
  private lastTransportSeq = 0;
  private lastLoadRequestId = 0;
  private pendingBlock: Promise<number> | null = null;
  private clockOffsetMs: number | null = null;

  constructor(readonly bridge: Bridge) {}

  /** Whether the page holds its id block already. */
  holdsIdBlock(): boolean {
    return this.idBase !== 0;
  }

  /** The page's audio id block (block number << 32), taken once per page. */
  takeAudioIdBlock(): Promise<number> {
    if (this.idBase) return Promise.resolve(this.idBase);
    if (this.pendingBlock) return this.pendingBlock;
    const request = new Promise<number>((resolve, reject) => {
      let settled = false;
      const fail = (reason: string) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (this.pendingBlock === request) this.pendingBlock = null;
        const record = unattached(reason);
        console.error('[native-audio] ' + record.message);
        reject(record);
      };
      const timeoutMs = engineLinkConfig.blockTimeoutMs;
      const timer = setTimeout(() => fail('no answer within ' + timeoutMs + ' ms'), timeoutMs);
      this.bridge.invoke<unknown>('native_audio_client_id_base').then(
        (answer) => {
          if (settled) return;
          if (typeof answer !== 'number' || !Number.isSafeInteger(answer) || answer <= this.highestIssued) {
            console.error(
              '[native-audio] refusing a client id base of ' +
                String(answer) +
                ': not a safe integer strictly above the ' +
                this.highestIssued +
                ' already issued (VELMO-204)',
            );
            fail('the host answered ' + String(answer));
            return;
          }
          settled = true;
          clearTimeout(timer);
          this.pendingBlock = null;
          this.idBase = answer;
          this.blockNumber = Math.floor(answer / BLOCK);
          this.lastTransportSeq = answer;
          this.lastLoadRequestId = answer;
          this.highestIssued = answer;
          resolve(answer);
        },
        (err) => fail(messageOf(err)),
      );
    });
    this.pendingBlock = request;
    return request;
  }

  private drawId(which: 'lastTransportSeq' | 'lastLoadRequestId', label: string): number {
    if (!this.idBase) throw unattached("no id block for this page's " + label);
    const n = this[which] + 1;
    if (Math.floor(n / BLOCK) !== this.blockNumber) throw spent(label + ' past block ' + this.blockNumber);
    this[which] = n;
    if (n > this.highestIssued) this.highestIssued = n;
    return n;
  }

  nextTransportSeq(): number {
    return this.drawId('lastTransportSeq', 'transport seq');
  }

  nextLoadRequestId(): number {
    return this.drawId('lastLoadRequestId', 'load request id');
  }

  /** Whether the engine clock's offset has been measured once (it stays valid: both clocks are monotonic). */
  hasClockOffset(): boolean {
    return this.clockOffsetMs !== null;
  }

  async measureClockOffset(): Promise<void> {
    const before = pageNowMs();
    let answer: unknown;
    try {
      answer = await this.bridge.invoke<unknown>('native_audio_clock_now');
    } catch {
      return;
    }
    const after = pageNowMs();
    if (typeof answer !== 'number' || !Number.isFinite(answer)) return;
    this.clockOffsetMs = answer / 1000 - (before + after) / 2;
  }

  /** The engine clock now, in seconds. */
  clockNow(): number {
    return (pageNowMs() + (this.clockOffsetMs ?? 0)) / 1000;
  }
}
