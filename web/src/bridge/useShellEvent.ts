import { useEffect, useRef } from 'react';
import { errorText } from './errors';
import { listenEvent } from './native';

/**
 * Listens to a native event while the component is mounted. The handler may
 * change between renders without the listener being registered again; a
 * listener that arrives after unmounting is removed at once.
 */
export function useShellEvent<T>(event: string, handler: (payload: T) => void, tag: string): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listenEvent<T>(event, (payload) => current.current(payload)).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (error: unknown) => console.warn(`${tag} could not listen to ${event}: ${errorText(error)}`),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event, tag]);
}
