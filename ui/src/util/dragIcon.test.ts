import { beforeEach, describe, expect, it } from 'vitest';

import { FakeBridge } from '../test/fakeBridge';
import { DragIcon } from './dragIcon';

let fake = new FakeBridge();

const asks = () => fake.callsOf('plugin:path|resolve_directory').length;

beforeEach(() => {
  fake = new FakeBridge();
});

describe('DragIcon', () => {
  it('asks the host once for a path it resolved', async () => {
    fake.handle('plugin:path|resolve_directory', ({ path }) => `/opt/velmo/${path}`);
    const icon = new DragIcon(fake);
    expect(await Promise.all([icon.resolve(), icon.resolve()])).toEqual(['/opt/velmo/icons/32x32.png', '/opt/velmo/icons/32x32.png']);
    expect(await icon.resolve()).toBe('/opt/velmo/icons/32x32.png');
    expect(asks()).toBe(1);
    // Another page's icon is its own.
    await new DragIcon(fake).resolve();
    expect(asks()).toBe(2);
  });

  it.each([
    ['an empty answer', () => ''],
    ['a refusal', () => Promise.reject(new Error('no resources'))],
  ])('gives no image after %s, and asks again at the next drag', async (_what, answer) => {
    fake.handle('plugin:path|resolve_directory', answer);
    const icon = new DragIcon(fake);
    expect(await icon.resolve()).toBe('');
    fake.handle('plugin:path|resolve_directory', () => '/opt/velmo/icons/32x32.png');
    expect(await icon.resolve()).toBe('/opt/velmo/icons/32x32.png');
    expect(asks()).toBe(2);
  });
});
