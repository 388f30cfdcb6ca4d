// A page's services for components and hooks under test: each test hands its own.
import type { ReactNode } from 'react';
import { createPageServices, PageServicesProvider, type PageServices } from '../app/pageServices';

/** A `wrapper` for render and renderHook that provides `services` (fresh ones by default). */
export function pageWrapper(services: PageServices = createPageServices()) {
  return function PageWrapper({ children }: { children: ReactNode }) {
    return <PageServicesProvider services={services}>{children}</PageServicesProvider>;
  };
}
