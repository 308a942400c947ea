import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { cloudListDevices } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import type { RegisteredDevice } from '../bridge/types';
import { readStoredSession, writeStoredSession, type CloudSession } from './sessionStorage';

// The session is read from and written to the credential store. Token refresh
// and the browser sign-in are not built yet: a stored session is used as it is
// and is never refreshed.

export const CLOUD_SIGN_IN_UNAVAILABLE = 'Cloud sign-in is not available in this build.';

export interface CloudSessionValue {
  session: CloudSession | null;
  busy: boolean;
  message: string;
  refreshSession(options?: { silent?: boolean }): Promise<boolean>;
  startHostedAuth(): Promise<void>;
  setSession(session: CloudSession | null): void;
}

const CloudSessionContext = createContext<CloudSessionValue | null>(null);

export function CloudSessionProvider({ children }: { children: ReactNode }) {
  const [session, setCurrent] = useState<CloudSession | null>(null);
  const [message, setMessage] = useState('');

  useEffect(() => {
    let live = true;
    void readStoredSession().then((stored) => {
      if (live && stored) setCurrent((current) => current ?? stored);
    });
    return () => {
      live = false;
    };
  }, []);

  const setSession = useCallback((next: CloudSession | null) => {
    setCurrent(next);
    void writeStoredSession(next);
  }, []);

  const value = useMemo<CloudSessionValue>(
    () => ({
      session,
      busy: false,
      message,
      refreshSession: async () => false,
      startHostedAuth: async () => setMessage(CLOUD_SIGN_IN_UNAVAILABLE),
      setSession,
    }),
    [session, message, setSession],
  );
  return <CloudSessionContext.Provider value={value}>{children}</CloudSessionContext.Provider>;
}

export function useCloudSession(): CloudSessionValue {
  const value = useContext(CloudSessionContext);
  if (!value) throw new Error('useCloudSession must be used inside <CloudSessionProvider>');
  return value;
}

export interface CloudDevicesValue {
  cloudDevices: RegisteredDevice[] | null;
  cloudDevicesLoading: boolean;
  cloudDevicesError: string | null;
  loadCloudDevices(accessToken: string): Promise<void>;
}

const CloudDevicesContext = createContext<CloudDevicesValue | null>(null);

export function CloudDevicesProvider({ children }: { children: ReactNode }) {
  const { session } = useCloudSession();
  const [cloudDevices, setCloudDevices] = useState<RegisteredDevice[] | null>(null);
  const [cloudDevicesLoading, setLoading] = useState(false);
  const [cloudDevicesError, setError] = useState<string | null>(null);

  const loadCloudDevices = useCallback(async (accessToken: string) => {
    setLoading(true);
    setError(null);
    try {
      setCloudDevices(await cloudListDevices(accessToken));
    } catch (error) {
      setError(errorText(error));
    } finally {
      setLoading(false);
    }
  }, []);

  const accessToken = session?.accessToken;
  useEffect(() => {
    if (accessToken) void loadCloudDevices(accessToken);
  }, [accessToken, loadCloudDevices]);

  const value = useMemo(
    () => ({ cloudDevices, cloudDevicesLoading, cloudDevicesError, loadCloudDevices }),
    [cloudDevices, cloudDevicesLoading, cloudDevicesError, loadCloudDevices],
  );
  return <CloudDevicesContext.Provider value={value}>{children}</CloudDevicesContext.Provider>;
}

export function useCloudDevices(): CloudDevicesValue {
  const value = useContext(CloudDevicesContext);
  if (!value) throw new Error('useCloudDevices must be used within CloudDevicesProvider');
  return value;
}
