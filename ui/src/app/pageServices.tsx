// The services one page owns: its native audio client, its recovery sections and its drag icon. The root creates
// them once and provides them to everything below it; tests create their own.
import type { ReactNode } from 'react';
import { NativeAudioClient, NativeAudioContext } from '../audio/nativeClient';
import { RecoveryContext, RecoverySections } from '../recovery/sessionRecovery';
import { DragIcon, DragIconContext } from '../util/dragIcon';

export interface PageServices {
  audio: NativeAudioClient;
  recovery: RecoverySections;
  dragIcon: DragIcon;
}

export function createPageServices(): PageServices {
  return { audio: new NativeAudioClient(), recovery: new RecoverySections(), dragIcon: new DragIcon() };
}

export function PageServicesProvider({ services, children }: { services: PageServices; children: ReactNode }) {
  return (
    <NativeAudioContext.Provider value={services.audio}>
      <RecoveryContext.Provider value={services.recovery}>
        <DragIconContext.Provider value={services.dragIcon}>{children}</DragIconContext.Provider>
      </RecoveryContext.Provider>
    </NativeAudioContext.Provider>
  );
}
