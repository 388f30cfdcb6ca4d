// A page's services for components and hooks under test: each test hands its own.
import type { ReactNode } from 'react';
import type { Bridge } from '../bridge';
import { createPageServices, PageServicesProvider, type PageServices } from '../app/pageServices';
import type { WebLogger } from '../diagnostics/webLogger';
import type { SidecarClient } from '../sidecar/client';
import { FakeBridge } from './fakeBridge';

/**
 * Fresh page services on `bridge` (by default one outside the desktop host, as a plain page is), with
 * the test's own logger and sidecar client where it hands them.
 */
export function testServices(parts: { bridge?: Bridge; logger?: WebLogger; sidecar?: SidecarClient } = {}): PageServices {
  return createPageServices({ ...parts, bridge: parts.bridge ?? new FakeBridge({ present: false }) });
}

/** A `wrapper` for render and renderHook that provides `services` (fresh ones by default). */
export function pageWrapper(services: PageServices = testServices()) {
  return function PageWrapper({ children }: { children: ReactNode }) {
    return <PageServicesProvider services={services}>{children}</PageServicesProvider>;
  };
}
