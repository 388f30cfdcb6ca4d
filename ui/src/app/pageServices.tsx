// The services one page owns: its bridge to the back end, its diagnostic logger, its sidecar client,
// its native audio client, its recovery sections, its drag icon, its rendered regions and its transfer gestures. The
// root creates them once (the bridge and the logger come from bootstrap, which needs them before the
// root exists) and provides them to everything below it; tests create their own.
import type { ReactNode } from 'react';
import { BridgeContext, type Bridge } from '../bridge';
import { NativeAudioClient, NativeAudioContext } from '../audio/nativeClient';
import { WebLogger, WebLoggerContext } from '../diagnostics/webLogger';
import { SidecarClient, SidecarContext } from '../sidecar/client';
import { RecoveryContext, RecoverySections } from '../recovery/sessionRecovery';
import { TransferGestures, TransferGesturesContext } from '../transfer/gestures';
import { RegionCache, RegionCacheContext } from '../transfer/regionCache';
import { DragIcon, DragIconContext } from '../util/dragIcon';

export interface PageServices {
  bridge: Bridge;
  logger: WebLogger;
  sidecar: SidecarClient;
  audio: NativeAudioClient;
  recovery: RecoverySections;
  dragIcon: DragIcon;
  regions: RegionCache;
  gestures: TransferGestures;
}

export function createPageServices({
  bridge,
  logger = new WebLogger(bridge),
  sidecar = new SidecarClient(bridge, logger),
}: {
  bridge: Bridge;
  logger?: WebLogger;
  sidecar?: SidecarClient;
}): PageServices {
  return {
    bridge,
    logger,
    sidecar,
    audio: new NativeAudioClient(bridge, logger),
    recovery: new RecoverySections(),
    dragIcon: new DragIcon(bridge),
    regions: new RegionCache(bridge, sidecar, logger),
    gestures: new TransferGestures(),
  };
}

export function PageServicesProvider({ services, children }: { services: PageServices; children: ReactNode }) {
  return (
    <BridgeContext.Provider value={services.bridge}>
      <WebLoggerContext.Provider value={services.logger}>
        <SidecarContext.Provider value={services.sidecar}>
          <NativeAudioContext.Provider value={services.audio}>
            <RecoveryContext.Provider value={services.recovery}>
              <DragIconContext.Provider value={services.dragIcon}>
                <RegionCacheContext.Provider value={services.regions}>
                  <TransferGesturesContext.Provider value={services.gestures}>{children}</TransferGesturesContext.Provider>
                </RegionCacheContext.Provider>
              </DragIconContext.Provider>
            </RecoveryContext.Provider>
          </NativeAudioContext.Provider>
        </SidecarContext.Provider>
      </WebLoggerContext.Provider>
    </BridgeContext.Provider>
  );
}
