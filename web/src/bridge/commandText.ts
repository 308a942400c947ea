import type { BleCommandDescriptor } from './types';

/** The command name of a command text: everything before the first colon. */
export function commandNameOf(commandText: string): string {
  const colon = commandText.indexOf(':');
  return colon < 0 ? commandText : commandText.slice(0, colon);
}

/** The command text for a catalogue entry and the argument the caller composed. */
export function buildCommandText(command: BleCommandDescriptor, argument: string): string {
  const arg = argument.trim();
  const shape = command.payloadShape;
  if (shape.startsWith('COMMAND or ')) return arg === '' ? command.name : `${command.name}:${arg}`;
  if (shape === 'COMMAND') return command.name;
  // Binary-protocol shapes carry an argument only in a TLV record.
  if (shape.startsWith('[ver=')) return shape.includes('[TLV') ? `${command.name}:${arg}` : command.name;
  // Every other shape requires an argument; an empty one still gets its colon.
  return `${command.name}:${arg}`;
}
