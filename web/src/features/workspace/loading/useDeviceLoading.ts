import { useCallback, useRef, useState } from 'react';
import type { View } from '../../../app/frame';
import { createBleBookkeeping, type BootstrapProgress } from './types';

/** The device data loaders of the open device, mounted by the root for the whole page. */
export function useDeviceLoading(_view: View) {
  const bookkeeping = useRef(createBleBookkeeping()).current;
  const [bootstrapProgress] = useState<BootstrapProgress | null>(null);
  const handleRefreshDeviceFiles = useCallback(() => undefined, []);
  return { bookkeeping, bootstrapProgress, workspaceLoading: false, handleRefreshDeviceFiles };
}
