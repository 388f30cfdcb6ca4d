// The services one page owns: its native audio client and its recovery sections. The root creates
// them once and provides them to everything below it; tests create their own.
import type { ReactNode } from 'react';
import { NativeAudioClient, NativeAudioContext } from '../audio/nativeClient';
import { RecoveryContext, RecoverySections } from '../recovery/sessionRecovery';

export interface PageServices {
  audio: NativeAudioClient;
  recovery: RecoverySections;
}

export function createPageServices(): PageServices {
  return { audio: new NativeAudioClient(), recovery: new RecoverySections() };
}

export function PageServicesProvider({ services, children }: { services: PageServices; children: ReactNode }) {
  return (
    <NativeAudioContext.Provider value={services.audio}>
      <RecoveryContext.Provider value={services.recovery}>{children}</RecoveryContext.Provider>
    </NativeAudioContext.Provider>
  );
}
