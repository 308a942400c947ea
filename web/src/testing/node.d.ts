// The few Node.js interfaces the native-harness fixture uses (it runs under
// Vitest in Node); the page itself never reaches them, so the project carries
// no Node type package for them.

declare module 'node:child_process' {
  interface Readable {
    on(event: 'data', listener: (chunk: { toString(encoding?: string): string }) => void): this;
    on(event: 'end' | 'close', listener: () => void): this;
    on(event: 'error', listener: (error: Error) => void): this;
    setEncoding(encoding: string): this;
  }
  interface Duplex extends Readable {
    write(text: string): boolean;
    end(): void;
  }
  export interface ChildProcess {
    readonly pid?: number;
    readonly exitCode: number | null;
    readonly stdio: [unknown, Readable | null, Readable | null, Duplex | null];
    kill(signal?: string): boolean;
    once(event: 'exit', listener: (code: number | null, signal: string | null) => void): this;
    once(event: 'error', listener: (error: Error) => void): this;
  }
  export function spawn(
    command: string,
    args: string[],
    options: { stdio: Array<'ignore' | 'pipe'>; env?: Record<string, string | undefined> },
  ): ChildProcess;
}

declare module 'node:fs' {
  export function mkdtempSync(prefix: string): string;
  export function writeFileSync(path: string, text: string): void;
  export function readFileSync(path: string, encoding: 'utf8'): string;
  export function existsSync(path: string): boolean;
  export function rmSync(path: string, options: { recursive: boolean; force: boolean }): void;
}

declare module 'node:os' {
  export function tmpdir(): string;
}

declare module 'node:path' {
  export function join(...parts: string[]): string;
}

declare const process: { env: Record<string, string | undefined>; cwd(): string };
