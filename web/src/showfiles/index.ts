export * from './context';
export * from './deviceWrite';
export * from './deviceShows';
export * from './library';
export * from './localFiles';
export * from './useShowFiles';
