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
