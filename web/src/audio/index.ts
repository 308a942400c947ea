export * from './storage';
export * from './parsers';
export * from './localFolder';
export * from './localAudioPlayer';
export * from './browser';
export * from './audioSettings';
export * from './useAudioBrowser';
