// Builds engine analysis answers for tests, laid out as the back end writes them (the float blocks
// start wherever the failure text and the bitmap end).
export interface BufferFields {
  gen: bigint | number;
  revision?: number;
  flags?: number;
  frames?: number;
  covered?: number;
  channels?: number;
  buckets?: number;
  text?: string;
  done?: boolean[];
  values?: (c: number, kind: 0 | 1 | 2, b: number) => number;
  truncate?: number;
}

export function analysisBuffer(fields: BufferFields): ArrayBuffer {
  const channels = fields.channels ?? 1;
  const buckets = fields.buckets ?? 4;
  const text = new TextEncoder().encode(fields.text ?? '');
  const unchanged = ((fields.flags ?? 0) & 4) !== 0;
  const size = unchanged ? 54 : 54 + text.length + Math.ceil(buckets / 8) + channels * buckets * 12;
  const buf = new ArrayBuffer(size);
  const v = new DataView(buf);
  new Uint8Array(buf).set([0x5a, 0x55, 0x4e, 0x41]);
  v.setUint16(4, 1, true);
  v.setUint16(6, fields.flags ?? 0, true);
  v.setBigUint64(8, BigInt(fields.gen), true);
  v.setBigUint64(16, BigInt(fields.revision ?? 1), true);
  v.setBigUint64(24, BigInt(fields.frames ?? 1000), true);
  v.setUint32(32, 48000, true);
  v.setUint32(36, unchanged ? 0 : channels, true);
  v.setUint32(40, unchanged ? 0 : buckets, true);
  v.setBigUint64(44, BigInt(fields.covered ?? 500), true);
  if (!unchanged) {
    v.setUint16(52, text.length, true);
    new Uint8Array(buf).set(text, 54);
    const bitmap = 54 + text.length;
    (fields.done ?? []).forEach((d, i) => {
      if (d) v.setUint8(bitmap + (i >> 3), v.getUint8(bitmap + (i >> 3)) | (1 << (i & 7)));
    });
    const floats = bitmap + Math.ceil(buckets / 8);
    const value = fields.values ?? ((c, k, b) => (k === 0 ? -(b + 1) / 10 : k === 1 ? (b + 1) / 10 : 0.05) + c);
    for (let c = 0; c < channels; c++)
      for (let k = 0; k < 3; k++)
        for (let b = 0; b < buckets; b++) v.setFloat32(floats + (c * 3 + k) * buckets * 4 + b * 4, value(c, k as 0 | 1 | 2, b), true);
  }
  return fields.truncate ? buf.slice(0, size - fields.truncate) : buf;
}
