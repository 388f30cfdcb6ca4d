import { describe, expect, it } from 'vitest';
import type { FileReadability } from '../sidecar/client';
import { SourceRegistry } from './registry';

function setup(answer: (id: number) => FileReadability | Promise<FileReadability> = () => 'unknown') {
  let now = 100_000;
  const probed: number[] = [];
  const reg = new SourceRegistry(
    async (id) => {
      probed.push(id);
      return answer(id);
    },
    () => now,
  );
  return { reg, probed, advance: (ms: number) => (now += ms) };
}

describe('unavailable-source registry', () => {
  it('probes at most 32 per pass, the never-probed first, passes at least 8 s apart', async () => {
    const { reg, probed, advance } = setup();
    for (let i = 1; i <= 40; i++) reg.markSourceUnavailable(i, null);
    await reg.considerPass([]);
    expect(probed).toEqual(Array.from({ length: 32 }, (_, i) => i + 1));
    probed.length = 0;
    advance(7999);
    await reg.considerPass([]);
    expect(probed).toEqual([]);
    advance(1);
    await reg.considerPass([]);
    expect(probed.slice(0, 8)).toEqual([33, 34, 35, 36, 37, 38, 39, 40]);
    expect(probed).toHaveLength(32);
  });

  it.each([
    ['readable', undefined],
    ['missing', 'missing'],
    ['unavailable', 'unreachable'],
    ['unknown', 'unreachable'],
  ] as const)('a probe answering %s leaves %s', async (answer, reason) => {
    const { reg } = setup(() => answer);
    reg.markSourceUnavailable(7, '/lib');
    await reg.considerPass([]);
    expect(reg.view().get(7)).toBe(reason);
  });

  it('a mark made while its probe is in flight wins', async () => {
    let release: (v: FileReadability) => void = () => {};
    const { reg } = setup(() => new Promise((r) => (release = r)));
    reg.markSourceUnavailable(7, null);
    const pass = reg.considerPass([]);
    await Promise.resolve();
    reg.markSourceUnavailable(7, null, 'missing');
    release('readable');
    await pass;
    expect(reg.view().get(7)).toBe('missing');
    expect(reg.isRunning).toBe(false);
  });

  it('files of an offline library are not probed, trailing separators aside', async () => {
    const { reg, probed } = setup();
    reg.markSourceUnavailable(1, 'D:\\SFX\\');
    reg.markSourceUnavailable(2, '/mnt/share/');
    reg.markSourceUnavailable(3, null);
    await reg.considerPass(['D:\\SFX', '/mnt/share']);
    expect(probed).toEqual([3]);
  });

  it('marking again moves the file to the end; marking available removes it', () => {
    const { reg } = setup();
    reg.markSourceUnavailable(1, null);
    reg.markSourceUnavailable(2, null);
    reg.markSourceUnavailable(1, null, 'missing');
    expect([...reg.view()]).toEqual([
      [2, 'unreachable'],
      [1, 'missing'],
    ]);
    reg.markSourceAvailable(2);
    expect([...reg.view().keys()]).toEqual([1]);
  });
});
