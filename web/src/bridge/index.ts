export * from './types';
export * from './native';
export * from './errors';
export * from './commandText';
export * from './ble';
export * from './models';
export * from './commands';
export * from './demoHook';
