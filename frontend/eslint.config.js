// Lint of the dashboard: ESLint's and typescript-eslint's recommended rules
// with type information, the rules of React hooks, and nothing about layout
// (Prettier formats; eslint-config-prettier turns the clashing rules off).
import js from '@eslint/js';
import prettier from 'eslint-config-prettier';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import { defineConfig } from 'eslint/config';
import tseslint from 'typescript-eslint';

export default defineConfig(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: {
      globals: globals.browser,
      // The types come from tsconfig.json, which covers src/.
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
  },
  {
    // The build and lint settings run in Node; no tsconfig covers them, so
    // they are linted without type information.
    files: ['*.js', '*.ts'],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: globals.node },
  },
  {
    files: ['src/**/*.test.{ts,tsx}'],
    rules: {
      // Mocks stand in for async functions and answer at once, without an await.
      '@typescript-eslint/require-await': 'off',
    },
  },
  reactHooks.configs.flat['recommended-latest'],
  {
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // Effects here set state on purpose when they start a clock, take in a
      // newly loaded answer or follow a new selection; an extra render is no fault.
      'react-hooks/set-state-in-effect': 'off',
    },
  },
  prettier,
);
