export * from './types';
export { isRecord, parseJsonObject, sameJson } from './json';
export * from './sequences';
export * from './sounds';
export * from './shows';
export * from './schedule';
export {
  extraTriggerEntries,
  parseBareTriggerJson,
  parseControllerJson,
  parseShowJson,
  parseShowOptions,
  parseTriggerFile,
  parseTriggerPolicy,
  type ShowOptions,
} from './readers';
export * from './editorCopy';
export * from './whiteMerge';
export * from './writers';
export * from './controller';
export * from './names';
export * from './lanes';
export * from './clips';
export * from './drag';
export * from './lightning';
export * from './notRead';
