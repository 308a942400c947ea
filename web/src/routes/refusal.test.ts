import { describe, expect, it } from 'vitest';
import { CommandRefusedError, failedText } from './refusal';
import { SupersededError } from './replyWait';

describe('the "<name> failed: …" text', () => {
  it.each([
    ['a refusal of the same command', 'GET_CONTROLLER', new CommandRefusedError('GET_CONTROLLER', 'busy'), 'GET_CONTROLLER failed: busy'],
    ['a refusal of another name', 'LED fill', new CommandRefusedError('LED_FILL', 'no strip'), 'LED fill failed: no strip'],
    ['a refusal without detail', 'SAVE_FILE', new CommandRefusedError('SAVE_FILE', ''), 'SAVE_FILE failed: the device refused it'],
    ['a job the connection change ended', 'LIST_FILES', new SupersededError(), 'LIST_FILES failed: not done: the connection changed'],
    ['any other error', 'GET_SHOW', new Error('link lost'), 'GET_SHOW failed: link lost'],
  ])('%s', (_case, name, error, text) => {
    expect(failedText(name, error)).toBe(text);
  });
});
