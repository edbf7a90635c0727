/// <reference types="vitest/config" />
// Build of the dashboard that the program embeds and serves from its root.
// The CMake build runs `npm run build -- --outDir <dir> --emptyOutDir` and
// passes the maker's service hosts in PULSEVANE_API_HOST / PULSEVANE_WEB_HOST
// and the program's version in PULSEVANE_VERSION.
import { readFileSync } from 'node:fs';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The unit tests compute local days; they run in a zone with daylight saving.
if (process.env.VITEST) process.env.TZ = 'Europe/Berlin';

const apiHost = process.env.PULSEVANE_API_HOST || 'api.pulsevane.example';
const webHost = process.env.PULSEVANE_WEB_HOST || 'www.pulsevane.example';

// The program's version, the one of the build: CMake passes its label in
// PULSEVANE_VERSION ("v2.3"); a build or test run of its own reads the
// project's version from the top CMakeLists.txt.
function buildVersion(): string {
  const label = process.env.PULSEVANE_VERSION;
  if (label) return label.replace(/^v(?=\d)/, '');
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const m = /project\(\s*\S+\s+VERSION\s+([0-9][0-9.]*)/.exec(cmake);
  if (!m?.[1]) throw new Error('vite.config.ts: no project VERSION in ../CMakeLists.txt');
  return m[1];
}

// Writes asset-manifest.json at the root of the output: every emitted file by
// a stable name, and the files that index.html loads first.
function assetManifest(): Plugin {
  return {
    name: 'pulsevane-asset-manifest',
    apply: 'build',
    generateBundle: {
      // After the style sheet has been emitted.
      order: 'post',
      handler(_options, bundle) {
        const files: Record<string, string> = {};
        const styles: string[] = [];
        const scripts: string[] = [];
        for (const item of Object.values(bundle)) {
          const name = item.fileName;
          if (item.type === 'chunk' && item.isEntry) {
            files['main.js'] = '/' + name;
            scripts.push(name);
          } else if (item.type === 'asset' && name.endsWith('.css') && name.startsWith('static/css/main.')) {
            files['main.css'] = '/' + name;
            styles.push(name);
          } else if (name !== 'index.html') {
            files[name] = '/' + name;
          }
        }
        files['index.html'] = '/index.html';
        this.emitFile({
          type: 'asset',
          fileName: 'asset-manifest.json',
          source: JSON.stringify({ files, entrypoints: [...styles, ...scripts] }, null, 2) + '\n',
        });
      },
    },
  };
}

// Module scripts run deferred anyway; the attribute says so in the page.
function deferEntryScript(): Plugin {
  return {
    name: 'pulsevane-defer-entry',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        return html.replace(/<script type="module"(?![^>]*\bdefer\b)/g, '<script defer type="module"');
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), assetManifest(), deferEntryScript()],
  define: {
    __PULSEVANE_API_HOST__: JSON.stringify(apiHost),
    __PULSEVANE_WEB_HOST__: JSON.stringify(webHost),
    __PULSEVANE_VERSION__: JSON.stringify(buildVersion()),
  },
  build: {
    outDir: 'dist',
    assetsDir: 'static',
    // One style sheet for the whole page, also for the lazily loaded parts.
    cssCodeSplit: false,
    sourcemap: false,
    reportCompressedSize: true,
    chunkSizeWarningLimit: 600,
    rolldownOptions: {
      output: {
        entryFileNames: 'static/js/main.[hash].js',
        chunkFileNames: 'static/js/[name].[hash].chunk.js',
        assetFileNames: (info) =>
          (info.names[0] ?? '').endsWith('.css') ? 'static/css/main.[hash].css' : 'static/media/[name].[hash][extname]',
      },
    },
  },
  test: {
    // Plain Node for the logic; component tests ask for jsdom in their first line.
    environment: 'node',
    globals: false,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
