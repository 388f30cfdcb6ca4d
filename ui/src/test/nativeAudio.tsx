// A page's native audio client for components and hooks under test: each test hands its own.
import type { ReactNode } from 'react';
import { NativeAudioClient, NativeAudioContext } from '../audio/nativeClient';

/** A `wrapper` for render and renderHook that provides `client` (a fresh one by default). */
export function nativeAudioWrapper(client = new NativeAudioClient()) {
  return function NativeAudioWrapper({ children }: { children: ReactNode }) {
    return <NativeAudioContext.Provider value={client}>{children}</NativeAudioContext.Provider>;
  };
}
