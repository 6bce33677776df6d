import { loadEnv } from 'vite';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The game's name on the ready screen: the build passes a studio's own (CMake's
// CAIRNLIGHT_GAME_NAME, in the environment; no .env files are read); without it, our own game.
const gameName = loadEnv('', false, 'CAIRNLIGHT_').CAIRNLIGHT_GAME_NAME || 'Brindlemoor';

export default defineConfig({
  define: { __CAIRNLIGHT_GAME_NAME__: JSON.stringify(gameName) },
  plugins: [preact({ devToolsEnabled: false, prefreshEnabled: false })],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // One script and nothing else: the shell serves a fixed set of files.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    // The stylesheet's text, for the tests that check rules no layout-free DOM can show.
    css: { include: [/style\.css/] },
  },
});
