import { errorText } from '../bridge/errors';

/** The device answered the command with ERROR (or a secure result code other than success). */
export class CommandRefusedError extends Error {
  readonly command: string;
  readonly detail: string;

  constructor(command: string, detail: string) {
    super(`${command} failed: ${detail || 'the device refused it'}`);
    this.name = 'CommandRefusedError';
    this.command = command;
    this.detail = detail;
  }
}

/** Why a command failed, in words: a refusal's own detail, else the error's text. */
export function reasonOf(error: unknown): string {
  if (error instanceof CommandRefusedError) return error.detail || 'the device refused it';
  return errorText(error);
}

/**
 * "<what> failed: <why>". A refusal's message already reads "<command>
 * failed: …": only its detail follows, so the prefix is never said twice.
 */
export const failedText = (what: string, error: unknown): string => `${what} failed: ${reasonOf(error)}`;
