import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { cloudListDevices } from '../bridge/commands';
import { errorText } from '../bridge/errors';
import type { RegisteredDevice } from '../bridge/types';
import type { CloudSession } from './sessionStorage';
import { sessionRefused } from './currentSession';
import { CloudSessionController } from './sessionController';
import { FailureBackoff } from '../routes/backoff';

// The account session lives in the front end: CloudSessionController keeps,
// refreshes and renews it; these providers hand it and the account's device list
// to the screens.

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
  const [controller, setController] = useState(() => new CloudSessionController());
  // One controller per mount: StrictMode's second mount gets a fresh one, since the first was disposed.
  useEffect(() => {
    let active = controller;
    if (active.isDisposed()) {
      active = new CloudSessionController();
      setController(active);
      return;
    }
    void active.start();
    return () => active.dispose();
  }, [controller]);

  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const value = useMemo<CloudSessionValue>(
    () => ({
      ...state,
      refreshSession: controller.refreshSession,
      startHostedAuth: controller.startHostedAuth,
      setSession: controller.setSession,
    }),
    [state, controller],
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

/** Automatic reads of the account's device list pause after a failure; a user's own read goes at once. */
export const accountListBackoff = new FailureBackoff();
export const ACCOUNT_LIST = 'account-devices';

const CloudDevicesContext = createContext<CloudDevicesValue | null>(null);

export function CloudDevicesProvider({ children }: { children: ReactNode }) {
  const { session } = useCloudSession();
  const [cloudDevices, setCloudDevices] = useState<RegisteredDevice[] | null>(null);
  const [cloudDevicesLoading, setLoading] = useState(false);
  const [cloudDevicesError, setError] = useState<string | null>(null);

  // One read at a time per token: the sign-in and the Device Manager both ask on mount.
  const running = useRef<{ token: string; read: Promise<void> } | null>(null);
  const loadCloudDevices = useCallback((accessToken: string) => {
    if (running.current?.token === accessToken) return running.current.read;
    const entry = { token: accessToken, read: Promise.resolve() };
    entry.read = (async () => {
      setLoading(true);
      setError(null);
      try {
        setCloudDevices(await cloudListDevices(accessToken));
        accountListBackoff.clear(ACCOUNT_LIST);
      } catch (error) {
        accountListBackoff.failed(ACCOUNT_LIST);
        setError(errorText(error));
        // A refused token is refreshed (or the session ended); the new session reads the list again.
        if (errorText(error).includes('HTTP 401')) void sessionRefused(accessToken).catch(() => undefined);
      } finally {
        if (running.current === entry) running.current = null;
        setLoading(false);
      }
    })();
    running.current = entry;
    return entry.read;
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
