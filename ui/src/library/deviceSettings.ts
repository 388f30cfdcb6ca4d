// The analysis device and its resource use as the sidecar reports them, and switching them; the
// first-run screen and the library panel both show them.
import { useCallback, useEffect, useState } from 'react';
import { useSidecar } from '../sidecar/client';

export interface DeviceSettings {
  gpu_name: string | null;
  active_device: string;
  available_devices: string[];
  available_memory_gb: number;
  batch_size: number;
  resource_usage: number;
}

const DEVICE_LABELS: Record<string, string> = {
  cpu: 'CPU',
  directml: 'GPU (DirectML)',
  coreml: 'GPU (CoreML)',
  cuda: 'GPU (CUDA)',
  mps: 'GPU (Metal)',
};
export const deviceLabel = (d: string) => DEVICE_LABELS[d] ?? d;

export function useDeviceSettings(active: boolean) {
  const sidecar = useSidecar();
  const [settings, setSettings] = useState<DeviceSettings | null>(null);
  const [switching, setSwitching] = useState(false);
  useEffect(() => {
    if (!active) return;
    let live = true;
    sidecar.deviceSettings().then(
      (r) => {
        if (live && r.success && r.data) setSettings(r.data as DeviceSettings);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [active, sidecar]);
  const put = useCallback(async (body: { device: string } | { resource_usage: number }) => {
    setSwitching(true);
    try {
      const r = await sidecar.putDeviceSettings(body);
      if (r.success && r.data) setSettings(r.data as DeviceSettings);
    } catch {
      /* the old settings stay */
    } finally {
      setSwitching(false);
    }
  }, [sidecar]);
  return { settings, switching, put };
}
