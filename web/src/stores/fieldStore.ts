import { create, type StoreApi, type UseBoundStore } from 'zustand';

// The stores' one convention: every field has a setter "set" + capitalised
// name that takes a value or a function of the old value, replaces only that
// field and notifies subscribers only when the value is a different object.

export type Update<T> = T | ((previous: T) => T);

export type Setters<S> = {
  [K in keyof S & string as `set${Capitalize<K>}`]: (update: Update<S[K]>) => void;
};

export function applyUpdate<T>(update: Update<T>, previous: T): T {
  return typeof update === 'function' ? (update as (previous: T) => T)(previous) : update;
}

type SetState<T> = StoreApi<T>['setState'];
type GetState<T> = StoreApi<T>['getState'];

export type FieldStore<S, X> = UseBoundStore<StoreApi<S & Setters<S> & X>>;

export function createFieldStore<S extends object, X extends object = Record<never, never>>(
  fields: S,
  operations?: (set: SetState<S & Setters<S> & X>, get: GetState<S & Setters<S> & X>) => X,
): FieldStore<S, X> {
  return create<S & Setters<S> & X>()((set, get) => {
    const setters: Record<string, (update: unknown) => void> = {};
    for (const key of Object.keys(fields) as Array<keyof S & string>) {
      setters[`set${key.charAt(0).toUpperCase()}${key.slice(1)}`] = (update) =>
        set((state) => {
          const previous = state[key];
          const next = applyUpdate(update as Update<S[typeof key]>, previous);
          return Object.is(next, previous) ? state : ({ [key]: next } as Partial<S & Setters<S> & X>);
        });
    }
    return {
      ...fields,
      ...(setters as Setters<S>),
      ...(operations ? operations(set, get) : ({} as X)),
    };
  });
}

/** The per-device map without the device's entry; the same map when it has none. */
export function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const { [key]: _dropped, ...rest } = map;
  return rest;
}
