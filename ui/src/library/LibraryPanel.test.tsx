import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { diagnosticsFileName, LibraryPanel } from './LibraryPanel';
import { FakeBridge } from '../test/fakeBridge';
import { fakeSidecar } from '../test/fakeSidecar';
import { pageWrapper, testServices } from '../test/pageServices';
import { stubLibrary } from '../test/stubSlots';
import { LibraryContext, type LibraryPart } from './context';

function library(rescan: LibraryPart['rescan']): LibraryPart {
  return stubLibrary({
    status: { is_ingesting: false, file_count: 5 },
    paths: ['/a', '/b', '/c'],
    rescan,
    refresh: vi.fn(async () => {}),
  });
}

const notices = {};

describe('library panel', () => {
  it('reindexes the included libraries only, all of them without paths, and none is refused', () => {
    const rescan = vi.fn(async () => {});
    const bridge = new FakeBridge();
    const sidecar = fakeSidecar({ deviceSettings: async () => ({ success: false }) }, bridge);
    render(
      <LibraryContext.Provider value={library(rescan)}>
        <LibraryPanel notices={notices} open onClose={() => {}} />
      </LibraryContext.Provider>,
      { wrapper: pageWrapper(testServices({ bridge, sidecar })) },
    );
    fireEvent.click(screen.getByRole('button', { name: 'Reindex' }));
    expect(rescan).toHaveBeenLastCalledWith(false, undefined);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include b in Reindex' }));
    fireEvent.click(screen.getByRole('button', { name: 'Reindex (2)' }));
    expect(rescan).toHaveBeenLastCalledWith(false, ['/a', '/c']);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include a in Reindex' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Include c in Reindex' }));
    expect(screen.getByRole('button', { name: 'Reindex' })).toBeDisabled();
    // The file's first render carries the cold start of the panel's modules: give it room on a busy machine.
  }, 20_000);

  it('names a diagnostics bundle by the local date and time', () => {
    expect(diagnosticsFileName(new Date(2026, 0, 5, 7, 8, 9))).toBe('velmo-diagnostics-20260105-070809.zip');
  });
});
