import { describe, expect, it } from 'vitest';
import { lanBuildInfoOf } from './lanBootstrap';

describe('the build information a LAN read gives', () => {
  it.each<[string, unknown, unknown]>([
    [
      'keeps the texts, the rollback flag and the motor capability',
      { version: '2.4.1', hw_variant: 'v2', rollback: false, caps: { motor: true }, extra: 1 },
      { version: '2.4.1', hw_variant: 'v2', rollback: false, caps: { motor: true } },
    ],
    ['reads a JSON text, leaving empty texts out', '{"version":"","build":"b7","caps":{"motor":false}}', { build: 'b7', caps: { motor: false } }],
    ['is nothing when no field is left', { version: '', other: 'x' }, null],
    ['is nothing for what is not an object', '[1,2]', null],
  ])('%s', (_what, value, expected) => {
    expect(lanBuildInfoOf(value)).toEqual(expected);
  });
});
