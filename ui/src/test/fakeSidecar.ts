// A sidecar client for unit tests: the real client on the test's bridge, with the routes a test names
// answered by its own functions instead (each a vi.fn, so `client.peaks.mock.calls` works). Hand it to
// what is under test (`testServices({ sidecar })`, a constructor).
import { vi, type Mock } from 'vitest';
import type { Bridge } from '../bridge';
import { SidecarClient } from '../sidecar/client';
import { FakeBridge } from './fakeBridge';

type Routes = { [K in keyof SidecarClient]: SidecarClient[K] extends (...args: infer A) => infer R ? (...args: A) => R : never };
export type SidecarStubs = Partial<{ [K in keyof Routes]: (...args: Parameters<Routes[K]>) => unknown }>;
export type FakeSidecar<S extends SidecarStubs> = SidecarClient & { [K in keyof S & keyof Routes]: Mock<Routes[K]> };

export function fakeSidecar<S extends SidecarStubs>(stubs: S = {} as S, bridge: Bridge = new FakeBridge({ present: false })): FakeSidecar<S> {
  const client = new SidecarClient(bridge);
  for (const [name, impl] of Object.entries(stubs)) {
    Object.defineProperty(client, name, { value: vi.fn(impl as (...args: unknown[]) => unknown), writable: true, configurable: true });
  }
  return client as FakeSidecar<S>;
}
