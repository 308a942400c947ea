export * from './types';
export * from './connectionRoutes';
export * from './lanResolve';
export * from './lanKey';
export * from './probe';
export * from './sweep';
export * from './routeHooks';
