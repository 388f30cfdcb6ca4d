// The preview's playback settings: their ranges, rounding and stored forms, and the time texts the
// preview panel shows.
import { readStored } from '../util/storage';

export const RATE_MIN = 0.1;
export const RATE_MAX = 10;
export const SLIDER_RATE_MIN = 0.25;
export const SLIDER_RATE_MAX = 4;
export const PITCH_LIMIT = 12;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const clampRate = (r: number) => clamp(r, RATE_MIN, RATE_MAX);
export const roundPitch = (p: number) => clamp(Math.round(p * 100) / 100, -PITCH_LIMIT, PITCH_LIMIT);
export const stepVolume = (v: number, step: number) => clamp(Math.round((v + step) * 100) / 100, 0, 1);
export const stepRate = (r: number, step: number) => clamp(Math.round((r + step) * 100) / 100, RATE_MIN, RATE_MAX);

export function storedRate(): number {
  const raw = readStored('velmo-rate');
  const n = raw === null ? NaN : Number(raw);
  return Number.isFinite(n) && n > 0 ? clampRate(n) : 1;
}

export function storedPitch(): number {
  const raw = readStored('velmo-pitch-shift');
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(n) ? roundPitch(n) : 0;
}

export function storedPreservePitch(): boolean {
  const raw = readStored('velmo-preserve-pitch');
  return raw === null ? true : raw === 'true';
}

export function storedNormalize(): boolean {
  return readStored('velmo-waveform-normalize') === 'true';
}

/** A typed speed: a number above 0, clamped; anything else is ignored (null). */
export function parseTypedRate(text: string): number | null {
  const n = Number(text.trim());
  return text.trim() !== '' && Number.isFinite(n) && n > 0 ? clampRate(n) : null;
}

export function parseTypedPitch(text: string): number | null {
  const n = Number(text.trim());
  return text.trim() !== '' && Number.isFinite(n) ? roundPitch(n) : null;
}

/** The pitch the engine is sent: the pitch while pitch is kept, else 0 (pitch follows the speed). */
export const enginePitch = (preservePitch: boolean, pitch: number) => (preservePitch ? pitch : 0);

export const neutral = (rate: number, preservePitch: boolean, pitch: number) => rate === 1 && (!preservePitch || pitch === 0);

/** m:ss with whole seconds. */
export function clockText(seconds: number): string {
  const t = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return Math.floor(t / 60) + ':' + String(t % 60).padStart(2, '0');
}

/** Selection times: m:ss from 1 s on, m:ss.t below (a rounding to ten tenths reads 0:01). */
export function selectionTimeText(seconds: number): string {
  const s = Math.max(0, seconds);
  // Rounded, not floored: a selection's edges come from pixels, and 3.9996 s reads 0:04.
  if (s >= 1) return clockText(Math.round(s));
  const tenths = Math.round(s * 10);
  if (tenths >= 10) return '0:01';
  return '0:00.' + tenths;
}

export function windowTimeText(seconds: number): string {
  return seconds < 0.005 ? '0:00' : selectionTimeText(seconds);
}

export function multiplierText(m: number): string {
  return m >= 10 ? String(Math.round(m)) : m.toFixed(1);
}
