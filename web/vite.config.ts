import { defineConfig } from 'vitest/config';

export default defineConfig({
  // The page is served from the application's own URI scheme; the module script
  // loads there only when asset URLs are relative to the page.
  base: './',
  // React's automatic JSX runtime through esbuild alone keeps the toolchain on
  // one Vite major (the React plugin pulls in a newer one).
  esbuild: { jsx: 'automatic' },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // The first render in a jsdom file pays for loading the component tree; on a
    // loaded two-core machine that alone can pass vitest's 5 s default.
    testTimeout: 20_000,
  },
});
