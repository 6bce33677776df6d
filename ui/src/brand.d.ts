// The game's name on screen, put in by the build (vite.config.ts) as a plain string.
declare const __CAIRNLIGHT_GAME_NAME__: string;
