// Bundles the page into one folder of static files:
//   node build.mjs WASM_DIR OUT_DIR SONG_SOURCE
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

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
// The example songs beside the embedded one, and their list for the
// Examples menu: file and song name, in the order of their files.
const examples = join(dirname(song), '..', 'examples', 'songs');
mkdirSync(join(outDir, 'examples'), { recursive: true });
const list = [];
for (const file of readdirSync(examples).filter((f) => f.endsWith('.zefs')).sort()) {
  copyFileSync(join(examples, file), join(outDir, 'examples', file));
  const named = /^song\s+"([^"]*)"/m.exec(readFileSync(join(examples, file), 'utf8'));
  list.push({ file, name: named ? named[1] : file.replace(/\.zefs$/, '') });
}
writeFileSync(join(outDir, 'examples', 'index.json'), JSON.stringify(list));
console.log(`the page is in ${outDir}`);
