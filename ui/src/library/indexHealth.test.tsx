import { render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it, vi } from 'vitest';

import { OfflineWarnings, useIndexHealth } from './indexHealth';
import { FakeBridge } from '../test/fakeBridge';
import { pageWrapper, testServices } from '../test/pageServices';
import { LibraryContext, type LibraryPart } from './context';

function library(status: Record<string, unknown>) {
  return { status, paths: [], pathDisplay: { sourcePaths: new Map(), sep: '/' }, refresh: vi.fn() } as unknown as LibraryPart;
}

function relocation() {
  return { relocated: null, setRelocated: vi.fn(), clearSearch: vi.fn() };
}

function withLibrary(lib: LibraryPart) {
  const Page = pageWrapper(testServices({ bridge: new FakeBridge() }));
  return ({ children }: { children: ReactNode }) => (
    <Page>
      <LibraryContext.Provider value={lib}>{children}</LibraryContext.Provider>
    </Page>
  );
}

const detailOf = (status: Record<string, unknown>) => {
  const lib = library(status);
  const { result } = renderHook(() => useIndexHealth(relocation(), lib));
  return { ...result.current, wrapper: withLibrary(lib) };
};

describe('index health', () => {
  it('explains a drift that re-links, with its tooltip', () => {
    const h = detailOf({ index_integrity: { status: 'drift', recoverable: 3, reembed: 0, deferred_disabled: 0 } });
    expect(h.alerts.map((a) => [a.id, a.priority])).toEqual([['index-drift', 12]]);
    render(<>{h.alerts[0].detail}</>, { wrapper: h.wrapper });
    expect(screen.getByText(/Search index inconsistency: 3 files linked to the wrong audio\./)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Repair' })).toHaveAttribute('title', 'Re-link from stored signatures (a few seconds)');
  });

  it('a partial repair offers no Repair button; a running one goes to the progress slot', () => {
    const h = detailOf({ index_integrity: { status: 'drift', recoverable: 0, reembed: 0, deferred_disabled: 2 } });
    render(<>{h.alerts[0].detail}</>, { wrapper: h.wrapper });
    expect(screen.getByText(/Repair was partial: 2 files are in libraries you have disabled/)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Repair' })).toBeNull();
    const r = detailOf({ index_integrity: { status: 'repairing' } });
    expect(r.repair?.id).toBe('index-repair');
    expect(r.alerts).toEqual([]);
  });

  it.each([
    [1, /crashed on the last launch\./],
    [3, /crashed on the last 3 launches\./],
  ])('a skipped check after %i crashes', (attempts, text) => {
    const h = detailOf({ index_integrity: { status: 'degraded', attempts } });
    render(<>{h.alerts[0].detail}</>, { wrapper: h.wrapper });
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it('names an offline network root "Not mounted" and a local one "Not found"', () => {
    const lib = library({ offline_roots: ['\\\\nas\\sfx', '/data/sfx'], ignored_roots: [] });
    render(<OfflineWarnings relocation={relocation()} />, { wrapper: withLibrary(lib) });
    expect(screen.getByText('Not mounted:')).toBeInTheDocument();
    expect(screen.getByText('Not found:')).toBeInTheDocument();
  });
});
