// Bundles the page into one folder of static files:
//   node build.mjs WASM_DIR OUT_DIR SONG_SOURCE
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [wasmDir, outDir, song] = process.argv.slice(2).map((p) => resolve(p));
if (!wasmDir || !outDir || !song) {
  console.error('usage: node build.mjs WASM_DIR OUT_DIR SONG_SOURCE');
  process.exit(2);
}
const here = new URL('.', import.meta.url).pathname;
rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });

await build({
  entryPoints: { main: join(here, 'src/main.js'), worker: join(here, 'src/worker.js'), worklet: join(here, 'src/worklet.js') },
  bundle: true,
  format: 'esm',
  splitting: false,
  minify: true,
  sourcemap: false,
  target: 'es2022',
  outdir: outDir,
  alias: { 'zef-wasm': join(wasmDir, 'zef.mjs') },
  logLevel: 'warning',
});
copyFileSync(join(wasmDir, 'zef.wasm'), join(outDir, 'zef.wasm'));
copyFileSync(join(here, 'index.html'), join(outDir, 'index.html'));
copyFileSync(join(here, 'style.css'), join(outDir, 'style.css'));
copyFileSync(song, join(outDir, 'song.zefs'));
console.log(`the page is in ${outDir}`);
