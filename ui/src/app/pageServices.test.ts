import { describe, expect, it } from 'vitest';
import { WebLogger } from '../diagnostics/webLogger';
import { FakeBridge } from '../test/fakeBridge';
import { createPageServices } from './pageServices';

describe('page services', () => {
  it("reach the back end through the page's bridge and record in the page's logger", async () => {
    const bridge = new FakeBridge();
    bridge.handle('get_sidecar_endpoint', () => ({ port: 4100, token: 't' }));
    bridge.handle('missing_source_paths', () => []);
    const logger = new WebLogger(bridge, { flushAtCount: 10_000 });
    const services = createPageServices({ bridge, logger });
    await expect(services.sidecar.endpoint()).resolves.toEqual({ port: 4100, token: 't' });
    await expect(services.regions.fileExists('/r.wav')).resolves.toBe(true);
    expect(services.regions.sidecar).toBe(services.sidecar);
    expect(services.audio.bridge).toBe(bridge);
    expect([bridge.callsOf('get_sidecar_endpoint').length, bridge.callsOf('missing_source_paths').length]).toEqual([1, 1]);
    expect(logger.queued().map((r) => r.event)).toEqual(['sidecar.port_resolved']);
    // Another page's services are their own: a fresh endpoint is asked for through its own bridge.
    const other = new FakeBridge();
    other.handle('get_sidecar_endpoint', () => ({ port: 4200, token: '' }));
    await expect(createPageServices({ bridge: other }).sidecar.endpoint()).resolves.toEqual({ port: 4200, token: '' });
  });
});
