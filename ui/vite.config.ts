import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The desktop program embeds dist/ and serves it from memory, so every asset
// path is relative and the build yields exactly one script and one stylesheet.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
