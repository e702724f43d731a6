// The studio page in headless Chromium: it plays, its WAVs are the native
// render's byte for byte (the embedded song, random modules, mutes and
// solos), a broken edit shows its error where the native compiler puts it
// while the last good song plays on, and a share link brings the source back.
//
// Needs the page (make web) and the native build; ZEF_BUILD names the
// native build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { deflateRawSync } from 'node:zlib';
import { serve, launch, openStudio } from './browser.mjs';

const BUILD = resolve(process.env.ZEF_BUILD || '../build');
const PAGE = join(BUILD, 'web');
const ZEF = join(BUILD, 'zef');
const MODGEN = join(BUILD, 'bench', 'zef_modgen');
const SONG = resolve(new URL('../../song/song.zefs', import.meta.url).pathname);

let server;
let chromium;
let work;

before(async () => {
  for (const needed of [join(PAGE, 'index.html'), ZEF, join(BUILD, 'zef2wav')]) {
    assert.ok(existsSync(needed), `${needed} is missing: run 'make build web' first`);
  }
  server = await serve(PAGE);
  chromium = await launch();
  work = await mkdtemp(join(tmpdir(), 'zef-web-test-'));
});

after(async () => {
  if (chromium) await chromium.close();
  if (server) await server.close();
  if (work) await rm(work, { recursive: true, force: true });
});

// The first byte at which two files differ, for a message that helps.
function sameFile(actual, expected, what) {
  if (actual.equals(expected)) return;
  let at = 0;
  while (at < Math.min(actual.length, expected.length) && actual[at] === expected[at]) ++at;
  assert.fail(`${what}: ${actual.length} bytes against ${expected.length}, first difference at byte ${at}`);
}

// Clicks `selector` and waits for the download it starts in `folder`.
async function download(page, folder, selector) {
  const before = new Set(await readdir(folder));
  await page.click(selector);
  const deadline = Date.now() + 180000;
  while (Date.now() < deadline) {
    const names = (await readdir(folder)).filter((n) => !before.has(n) && !n.endsWith('.crdownload'));
    if (names.length > 0) {
      const file = join(folder, names[0]);
      const size = (await stat(file)).size;
      await new Promise((r) => setTimeout(r, 200));
      if ((await stat(file)).size === size) {
        const bytes = await readFile(file);
        await rm(file);  // the next download of the same name is new again
        return bytes;
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no download from ${selector}`);
}

async function studioWithDownloads() {
  const folder = await mkdtemp(join(work, 'downloads-'));
  const studio = await openStudio(chromium.browser, server.url, { downloads: folder });
  return { ...studio, folder };
}

function zefRender(module, options = []) {
  const out = join(work, `render-${Math.random().toString(36).slice(2)}.wav`);
  execFileSync(ZEF, ['render', module, '-o', out, ...options], { stdio: ['ignore', 'ignore', 'inherit'] });
  return readFile(out);
}

async function embeddedModule() {
  const module = join(work, 'song.zef');
  if (!existsSync(module)) execFileSync(ZEF, ['build', SONG, '-o', module]);
  return module;
}

// What `zef info --json` says about the embedded song.
async function embeddedInfo() {
  return JSON.parse(execFileSync(ZEF, ['info', await embeddedModule(), '--json'], { encoding: 'utf8' }));
}

async function openModuleFile(page, path, name) {
  const input = await page.$('#file');
  await input.uploadFile(path);
  await page.waitForFunction((n) => window.studio.state.name === n, { timeout: 60000 }, name);
}

async function frameNow(page) {
  return page.evaluate(() => window.studio.state.frame);
}

test('the page loads, plays, and the position advances', async () => {
  const { page, errors } = await openStudio(chromium.browser, server.url);
  const info = await embeddedInfo();
  assert.equal(await page.evaluate(() => window.studio.state.info.rows), info.song_rows);
  // The channel list: a row per channel with its device kind.
  const kinds = await page.$$eval('.channel .kind', (spans) => spans.map((s) => s.textContent));
  assert.deepEqual(kinds, info.channels.map((c) => c.type_name));
  await page.click('#play');
  await page.waitForFunction(() => window.studio.audioState() === 'running', { timeout: 20000 });
  const first = await frameNow(page);
  await page.waitForFunction((f) => window.studio.state.frame > f + 44100 / 4, { timeout: 20000 }, first);
  assert.match(await page.$eval('#where', (e) => e.textContent), /^bar \d+\.\d · row \d+$/);
  await page.click('#play');  // pause
  await page.waitForFunction(() => window.studio.audioState() === 'suspended');
  assert.deepEqual(errors, []);
  await page.close();
});

test("the embedded song's WAV is zef2wav's output.wav byte for byte", async () => {
  const folder = await mkdtemp(join(work, 'zef2wav-'));
  execFileSync(join(BUILD, 'zef2wav'), [], { cwd: folder, stdio: 'ignore' });
  const expected = await readFile(join(folder, 'output.wav'));
  const { page, folder: downloads } = await studioWithDownloads();
  sameFile(await download(page, downloads, '#download-wav'), expected, 'embedded song');
  const figure = await page.$eval('#render-speed', (e) => e.textContent);
  const factor = Number(/([\d.]+)x realtime/.exec(figure)[1]);
  console.log(`# the page rendered the embedded song at ${factor}x realtime`);
  await page.close();
});

test("random modules' WAVs are zef render's byte for byte", async () => {
  assert.ok(existsSync(MODGEN), `${MODGEN} is missing (the benchmarks' build makes it)`);
  const { page, folder } = await studioWithDownloads();
  // Fixed seeds, and one the clock picks so that every run also sees a new module.
  const fresh = Date.now() % 1000000;
  for (const seed of [3, 58, 1201, 77777, fresh]) {
    const module = join(work, `random-${seed}.zef`);
    execFileSync(MODGEN, ['random', String(seed), module], { stdio: 'ignore' });
    await openModuleFile(page, module, `random-${seed}`);
    sameFile(await download(page, folder, '#download-wav'), await zefRender(module), `random module, seed ${seed}`);
  }
  // And a longer one with every kind of device: 28 channels, 300 rows.
  const songLike = join(work, 'song-like.zef');
  execFileSync(MODGEN, ['song', songLike, '300'], { stdio: 'ignore' });
  await openModuleFile(page, songLike, 'song-like');
  sameFile(await download(page, folder, '#download-wav'), await zefRender(songLike), 'song-like module');
  // The module comes back as it was, and its source (decompiled) builds into it.
  const last = songLike;
  sameFile(await download(page, folder, '#download-module'), await readFile(last), 'module download');
  const source = join(work, 'downloaded.zefs');
  await writeFile(source, await download(page, folder, '#download-source'));
  execFileSync(ZEF, ['build', source, '-o', join(work, 'rebuilt.zef')]);
  sameFile(await readFile(join(work, 'rebuilt.zef')), await readFile(last), 'the downloaded source, built');
  await page.close();
});

test('a source dropped on the page opens', async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  const source = (await readFile(SONG, 'utf8')).replace('song "Glass Meridian"', 'song "Dropped"');
  await page.evaluate((text) => {
    const data = new DataTransfer();
    data.items.add(new File([text], 'dropped.zefs', { type: 'text/plain' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, source);
  await page.waitForFunction(() => window.studio.state.name === 'Dropped', { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.studio.editor.state.doc.toString()), source);
  await page.close();
});

// A .mid dropped on the page: the source is zef import's (into the default
// template, or with 'MIDI into this song' into the song open), the report
// beside the editor.
test('a MIDI file dropped on the page is imported as zef import does', async () => {
  const midi = join(work, 'song.mid');
  execFileSync(ZEF, ['render', SONG, '-o', midi]);
  const bytes = [...await readFile(midi)];
  const native = (args) => {
    const out = join(work, 'imported.zefs');
    execFileSync(ZEF, ['import', midi, '-o', out, '--quiet', ...args]);
    return execFileSync('tail', ['-n', '+2', out], { encoding: 'utf8' });  // its first line names the file
  };
  const { page, errors } = await openStudio(chromium.browser, server.url);
  for (const [intoSong, args] of [[false, []], [true, ['--template', SONG]]]) {
    if (intoSong) await page.click('#midi-template');
    await page.evaluate(() => { window.studio.editor.dispatch({ changes: { from: 0, insert: '# before\n' } }); });
    await page.evaluate((data) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(data)], 'song.mid', { type: 'audio/midi' }));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, bytes);
    await page.waitForFunction(() => window.studio.editor.state.doc.toString().startsWith('# Imported'),
      { timeout: 20000 });
    const text = await page.evaluate(() => window.studio.editor.state.doc.toString());
    assert.equal(text.slice(text.indexOf('\n') + 1), native(args), intoSong ? 'into the song' : 'default template');
    assert.match(await page.$eval('#import-report', (e) => e.textContent), /5338 notes/);
    assert.equal(await page.$eval('#import-report', (e) => e.hidden), false);
    await page.waitForFunction(() => window.studio.state.name === 'Glass Meridian', { timeout: 20000 });
    // Back to the song for the next round.
    if (!intoSong) {
      await page.evaluate((text) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([text], 'song.zefs', { type: 'text/plain' }));
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }, await readFile(SONG, 'utf8'));
      await page.waitForFunction(() => !window.studio.editor.state.doc.toString().startsWith('# Imported'));
    }
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('mutes and solos change the WAV exactly as zef render --mute and --solo', async () => {
  const module = await embeddedModule();
  const { page, folder } = await studioWithDownloads();
  const cases = [
    { clicks: ['mute', 6], options: ['--mute', '6'] },
    { clicks: ['mute', 6, 'mute', 13, 'solo', 8, 'solo', 10], options: ['--mute', '6,13', '--solo', '8,10'] },
  ];
  for (const { clicks, options } of cases) {
    await page.reload();
    await page.waitForFunction(() => window.studio && window.studio.state.info !== null);
    for (let i = 0; i < clicks.length; i += 2) {
      await page.click(`.channel[data-channel="${clicks[i + 1]}"] .${clicks[i]}`);
    }
    sameFile(await download(page, folder, '#download-wav'), await zefRender(module, options), options.join(' '));
  }
  await page.close();
});

test('what plays is zef render --format f32, muted and soloed as asked', async () => {
  const module = await embeddedModule();
  const { page } = await openStudio(chromium.browser, server.url);
  const frames = 3 * 44100;
  for (const { clicks, options } of [{ clicks: [], options: [] },
    { clicks: ['mute', 6, 'solo', 8], options: ['--mute', '6', '--solo', '8'] }]) {
    for (let i = 0; i < clicks.length; i += 2) {
      await page.click(`.channel[data-channel="${clicks[i + 1]}"] .${clicks[i]}`);
    }
    await page.click('#stop');  // from row 0, with the mutes
    await page.waitForFunction(() => window.studio.state.frame === 0 && !window.studio.state.playing);
    const played = page.evaluate(async (n) => Array.from(new Uint8Array((await window.studio.capture(n)).buffer)), frames);
    await page.click('#play');
    const bytes = Buffer.from(await played);
    await page.click('#play');  // pause
    const wav = await zefRender(module, ['--format', 'f32', '--rows', '0:30', ...options]);
    sameFile(bytes, wav.subarray(58, 58 + 8 * frames), `played frames ${options.join(' ')}`);
  }
  await page.close();
});

test('across an edit, what plays is the old render up to the takeover row and the new one from it', async () => {
  const module = await embeddedModule();
  const source = await readFile(SONG, 'utf8');
  const editedSource = join(work, 'faster.zefs');
  await writeFile(editedSource, source.replace('bpm 126', 'bpm 140'));
  const edited = join(work, 'faster.zef');
  execFileSync(ZEF, ['build', editedSource, '-o', edited]);
  const perRow = async (m) => JSON.parse(execFileSync(ZEF, ['info', m, '--json'], { encoding: 'utf8' })).frames_per_row;

  const { page } = await openStudio(chromium.browser, server.url);
  const frames = 4 * 44100;
  const played = page.evaluate(async (n) => Array.from(new Uint8Array((await window.studio.capture(n)).buffer)), frames);
  await page.click('#play');
  await page.waitForFunction(() => window.studio.state.frame > 44100 / 2, { timeout: 20000 });
  await page.evaluate((text) => window.studio.setSource(text), await readFile(editedSource, 'utf8'));
  const bytes = Buffer.from(await played);
  const row = await page.evaluate(() => window.studio.state.editHeardFrom);
  await page.close();
  assert.ok(row > 0, 'the edit took over');
  const cut = 8 * row * await perRow(module);
  assert.ok(cut < bytes.length, `the takeover (row ${row}) lies in the frames played`);
  const before = (await zefRender(module, ['--format', 'f32', '--rows', `0:${row}`])).subarray(58);
  const after = (await zefRender(edited, ['--format', 'f32', '--rows', `${row}:${row + 40}`])).subarray(58);
  assert.equal(before.length, cut);
  sameFile(bytes, Buffer.concat([before, after]).subarray(0, bytes.length), `played across the edit at row ${row}`);
});

// The player catches an edit up in slices of 32 rows; once the new song's
// state is the old one's again, seeks straight to the takeover row do.
test('an edit whose effect dies away stops catching up in slices once it meets the old song', async () => {
  const module = await embeddedModule();
  const source = await readFile(SONG, 'utf8');
  // One bass note at row 130: a few rows on, the edited song is in the old one's state.
  const editedSource = source.replace('  play bass_gap at=1530\nend', '  play bass_gap at=1530\n  130: C-3\nend');
  assert.notEqual(editedSource, source);
  const file = join(work, 'bass-note.zefs');
  await writeFile(file, editedSource);
  const edited = join(work, 'bass-note.zef');
  execFileSync(ZEF, ['build', file, '-o', edited]);

  const { page, errors } = await openStudio(chromium.browser, server.url);
  // A seek far past the note: the old song renders up to there and keeps its states.
  const box = await (await page.$('#timeline')).boundingBox();
  const rows = await page.evaluate(() => window.studio.state.info.rows);
  await page.mouse.click(box.x + box.width * 400.5 / rows, box.y + box.height / 2);
  await page.waitForFunction(() => window.studio.state.frame > 0, { timeout: 30000 });
  const start = await page.evaluate(() => window.studio.state.info.rowFrames.indexOf(window.studio.state.frame));
  assert.ok(start > 300, `the seek went to row ${start}`);
  const frames = 3 * 44100;
  const played = page.evaluate(async (n) => Array.from(new Uint8Array((await window.studio.capture(n)).buffer)), frames);
  await page.click('#play');
  await page.waitForFunction((f) => window.studio.state.frame > f + 44100 / 4, { timeout: 20000 },
    await frameNow(page));
  await page.evaluate((text) => window.studio.setSource(text), editedSource);
  const bytes = Buffer.from(await played);
  await page.waitForFunction(() => window.studio.state.editCatchUp !== null, { timeout: 20000 });
  const row = await page.evaluate(() => window.studio.state.editHeardFrom);
  const { from, seeks, converged } = await page.evaluate(() => window.studio.state.editCatchUp);
  await page.close();
  console.log(`# caught up from row ${from} to row ${row} in ${seeks} seeks, met the old song at row ${converged}`);
  assert.ok(converged > 130 && converged < row, `met the old song at row ${converged}`);
  // Slices all the way: the seek to `from`, then one for every 32 rows.
  assert.ok(seeks < 1 + Math.ceil((row - from) / 32), `${seeks} seeks from row ${from} to row ${row}`);
  const perRow = JSON.parse(execFileSync(ZEF, ['info', module, '--json'], { encoding: 'utf8' })).frames_per_row;
  const cut = 8 * (row - start) * perRow;
  assert.ok(cut < bytes.length, `the takeover (row ${row}) lies in the frames played`);
  const before = (await zefRender(module, ['--format', 'f32', '--rows', `${start}:${row}`])).subarray(58);
  const after = (await zefRender(edited, ['--format', 'f32', '--rows', `${row}:${row + 40}`])).subarray(58);
  assert.equal(before.length, cut);
  sameFile(bytes, Buffer.concat([before, after]).subarray(0, bytes.length), `played across the edit at row ${row}`);
  assert.deepEqual(errors, []);
});

test('a broken edit shows its error at its line and column; the last good song plays on', async () => {
  const { page, errors } = await openStudio(chromium.browser, server.url);
  await page.click('#play');
  await page.waitForFunction(() => window.studio.audioState() === 'running', { timeout: 20000 });
  const good = await page.evaluate(() => Array.from(window.studio.state.module));
  const source = await readFile(SONG, 'utf8');
  const broken = source.replace('route kick      -> drumbus', 'route kick      -> drumbsu');
  assert.notEqual(broken, source);
  // What the native compiler says about it.
  const file = join(work, 'broken.zefs');
  await writeFile(file, broken);
  const native = spawnSync(ZEF, ['build', file, '-o', join(work, 'broken.zef')], { encoding: 'utf8' });
  assert.equal(native.status, 2);
  const [, line, column, message] = /:(\d+):(\d+): error: (.*)/.exec(native.stderr);

  await page.evaluate((text) => window.studio.setSource(text), broken);
  await page.waitForSelector('.cm-lint-marker-error', { timeout: 20000 });
  const shown = await page.evaluate(() => window.studio.state.errors[0]);
  assert.deepEqual([shown.line, shown.column, shown.message], [+line, +column, message]);
  // The marker stands in the gutter beside that line.
  const markerLine = await page.evaluate(() => {
    const marker = document.querySelector('.cm-lint-marker-error');
    const { top } = marker.getBoundingClientRect();
    const view = window.studio.editor;
    return view.state.doc.lineAt(view.lineBlockAtHeight(top - view.documentTop + 2).from).number;
  });
  assert.equal(markerLine, +line);
  assert.match(await page.$eval('#status', (e) => e.textContent), new RegExp(`${line}:${column}: error`));

  const frame = await frameNow(page);
  await page.waitForFunction((f) => window.studio.state.frame > f + 44100 / 4, { timeout: 20000 }, frame);
  assert.deepEqual(await page.evaluate(() => Array.from(window.studio.state.module)), good);

  // Put right, it builds again and goes on playing.
  await page.evaluate((text) => window.studio.setSource(text), source);
  await page.waitForFunction(() => window.studio.state.errors.length === 0, { timeout: 20000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('edits while playing take over a little ahead of the row reached, and the sound never stops', async () => {
  const { page, errors } = await openStudio(chromium.browser, server.url);
  await page.click('#play');
  await page.waitForFunction(() => window.studio.state.frame > 44100 * 2, { timeout: 20000 });
  const source = await readFile(SONG, 'utf8');
  // One edit that changes every row (the tempo), one far ahead of the position.
  const edits = [source.replace('bpm 126', 'bpm 140'), source.replace('bpm 126', 'bpm 140').replace('1758: off off off',
    '1757: off off off')];
  for (const edited of edits) {
    assert.notEqual(edited, source);
    const row = await page.evaluate(() => {
      window.studio.state.editHeardFrom = -1;
      const rows = window.studio.state.info.rowFrames;
      return rows.findIndex((f) => f > window.studio.state.frame) - 1;
    });
    await page.evaluate((text) => window.studio.setSource(text), edited);
    await page.waitForFunction(() => window.studio.state.editHeardFrom >= 0, { timeout: 30000 });
    const from = await page.evaluate(() => window.studio.state.editHeardFrom);
    assert.ok(from > row && from < row + 64, `the edit made at row ${row} is heard from row ${from}`);
  }
  assert.equal(await page.evaluate(() => window.studio.state.info.tempo.bpm), 140);
  assert.equal(await page.evaluate(() => window.studio.state.starved), 0, 'the worklet never ran dry');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a share link carries the source and opens it', async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  const source = (await readFile(SONG, 'utf8')).replace('song "Glass Meridian"', 'song "Shared Meridian ü"');
  await page.evaluate((text) => window.studio.setSource(text), source);
  const { channel_count: channels } = await embeddedInfo();
  await page.waitForFunction((n) => window.studio.state.errors.length === 0 &&
    window.studio.state.names.length === n, { timeout: 20000 }, channels);
  const pageTop = await page.$eval('main', (e) => e.getBoundingClientRect().top);
  await page.click('#share');
  await page.waitForFunction(() => document.getElementById('share-box').open);
  const link = await page.$eval('#share-link', (e) => e.value);
  assert.ok(link.startsWith(server.url + '#s='), link);
  assert.ok(link.length < source.length, 'the fragment is compressed');
  // A small dialog over the page, which stays where it was; Copy puts the link on the clipboard.
  const dialog = await page.$eval('#share-box', (e) => { const r = e.getBoundingClientRect(); return { w: r.width, h: r.height }; });
  assert.ok(dialog.w < 700 && dialog.h < 300, JSON.stringify(dialog));
  assert.equal(await page.$eval('main', (e) => e.getBoundingClientRect().top), pageTop);
  const context = chromium.browser.defaultBrowserContext();
  await context.overridePermissions(server.url, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  await page.click('#share-copy');
  await page.waitForFunction(() => document.getElementById('share-copy').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('share-box').open);
  await page.close();

  const opened = await chromium.browser.newPage();
  await opened.goto(link);
  await opened.waitForFunction(() => window.studio && window.studio.state.info !== null, { timeout: 60000 });
  await opened.evaluate(() => window.studio.ready);
  assert.equal(await opened.evaluate(() => window.studio.editor.state.doc.toString()), source);
  assert.equal(await opened.$eval('#song-name', (e) => e.textContent), 'Shared Meridian ü');
  await opened.close();
});

test('Compare finds an edit at its row in the song and the sound, and a comment changes nothing', async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  const original = await readFile(SONG, 'utf8');
  const { channel_count: channels } = await embeddedInfo();
  const built = (n) => window.studio.state.errors.length === 0 && window.studio.state.names.length === n;
  await page.evaluate((text) => window.studio.setSource(text), '# a comment only\n' + original);
  await page.waitForFunction(built, { timeout: 20000 }, channels);
  const same = await page.evaluate(() => window.studio.compare());
  assert.equal(same.changes.length, 0);
  assert.equal(same.sound.identical, true);

  const edited = original.replace('track bass\n', 'track bass\n  1000: cutoff=41\n');
  assert.notEqual(edited, original);
  await page.evaluate((text) => window.studio.setSource(text), edited);
  await page.waitForFunction(built, { timeout: 20000 }, channels);
  const report = await page.evaluate(() => window.studio.compare());
  assert.equal(report.changes.length, 1, JSON.stringify(report.changes));
  assert.equal(report.changes[0].name, 'bass');
  assert.equal(report.changes[0].first_row, 1000);
  assert.equal(report.sound.identical, false);
  assert.ok(report.sound.first_row >= 1000, `the sound differs from row ${report.sound.first_row}`);
  assert.deepEqual(await page.evaluate(() => window.studio.state.changedRows), [[1000, 1001]]);
  assert.ok(await page.$eval('#compare-box', (e) => e.open));
  assert.match(await page.$eval('#compare-report', (e) => e.textContent), /bass: row 1000 cutoff/);
  await page.close();
});

test('the Examples menu lists the example songs and opens each as zef build builds it', async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  const examples = resolve(new URL('../../examples/songs', import.meta.url).pathname);
  await page.waitForFunction(() => document.querySelectorAll('#examples option').length > 2, { timeout: 20000 });
  const options = await page.$$eval('#examples option', (list) => list.map((o) => [o.value, o.textContent]));
  const files = (await readdir(examples)).filter((f) => f.endsWith('.zefs')).sort();
  assert.ok(files.length >= 3, files.join(' '));
  for (const file of files) {
    const source = await readFile(join(examples, file), 'utf8');
    const name = /^song\s+"([^"]*)"/m.exec(source)[1];
    assert.ok(options.some(([value, text]) => value === `examples/${file}` && text === name), `${file} in ${options}`);
    await page.select('#examples', `examples/${file}`);
    await page.waitForFunction((n) => document.getElementById('song-name').textContent === n, { timeout: 30000 }, name);
    assert.equal(await page.evaluate(() => window.studio.editor.state.doc.toString()), source);
    const built = join(work, file.replace(/\.zefs$/, '.zef'));
    execFileSync(ZEF, ['build', join(examples, file), '-o', built]);
    const module = await page.evaluate(() => Array.from(window.studio.state.module));
    assert.deepEqual(Buffer.from(module), await readFile(built), `${file}: the page plays another module than zef build makes`);
  }
  await page.close();
});

// A picture for the README, when asked for (SCREENSHOT=path).
test('screenshot', { skip: !process.env.SCREENSHOT }, async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  await page.click('#play');
  await page.waitForFunction(() => window.studio.state.waveform !== null && window.studio.state.frame > 44100 * 38,
    { timeout: 60000 });
  await page.screenshot({ path: process.env.SCREENSHOT });  // while it plays: the meters move
  await page.close();
});

test('the graph is drawn from the DOT of zef graph', async () => {
  const module = await embeddedModule();
  const dot = execFileSync(ZEF, ['graph', module], { encoding: 'utf8' });
  const nativeEdges = [...dot.matchAll(/^\s*(c\d+) -> (c\d+)/gm)].map((m) => `${m[1]}->${m[2]}`).sort();
  assert.ok(nativeEdges.length > 20);
  const { page } = await openStudio(chromium.browser, server.url);
  await page.waitForSelector('#graph svg g.edge', { timeout: 30000 });
  const drawn = await page.$$eval('#graph svg g.edge > title', (titles) => titles.map((t) => t.textContent).sort());
  const nodes = await page.$$eval('#graph svg g.node', (n) => n.length);
  assert.deepEqual(drawn, nativeEdges);
  assert.equal(nodes, [...dot.matchAll(/^\s*c\d+ \[/gm)].length);
  await page.close();
});

test('a region dragged on the timeline loops', async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  const box = await (await page.$('#timeline')).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + 200, y);
  await page.mouse.down();
  await page.mouse.move(box.x + 215, y, { steps: 5 });
  await page.mouse.move(box.x + 225, y, { steps: 5 });
  await page.mouse.up();
  const loop = await page.evaluate(() => window.studio.state.loopOn && window.studio.state.loop);
  assert.ok(loop && loop.end > loop.start, 'a loop is set');
  // A first seek renders up to the region (no snapshots there yet).
  await page.waitForFunction((start) => window.studio.state.frame === window.studio.state.info.rowFrames[start],
    { timeout: 30000 }, loop.start);
  await page.click('#play');
  // Watch the position for longer than the region lasts.
  const seen = await page.evaluate(async ({ start, end }) => {
    const info = window.studio.state.info;
    const length = (info.rowFrames[end] - info.rowFrames[start]) / 44100;
    const frames = [];
    const until = performance.now() + 1000 * (length + 1.5);
    while (performance.now() < until) {
      frames.push(window.studio.state.frame);
      await new Promise((r) => setTimeout(r, 20));
    }
    return { frames, from: info.rowFrames[start], to: info.rowFrames[end] };
  }, loop);
  const settled = seen.frames;
  const outside = settled.filter((f) => f < seen.from || f > seen.to);
  assert.deepEqual(outside, [], `the position stays inside ${seen.from}..${seen.to}`);
  assert.ok(settled.some((f, i) => i > 0 && f < settled[i - 1]), 'the position went back to the start');
  await page.close();
});

test('the page asks only its own server, and works offline once loaded', async () => {
  const page = await chromium.browser.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  await page.goto(server.url);
  await page.waitForFunction(() => window.studio && window.studio.state.info !== null, { timeout: 60000 });
  await page.evaluate(() => window.studio.ready);
  await page.setOfflineMode(true);
  const source = (await readFile(SONG, 'utf8')).replace('bpm 126', 'bpm 100');
  await page.evaluate((text) => window.studio.setSource(text), source);
  await page.waitForFunction(() => window.studio.state.info.tempo.bpm === 100, { timeout: 20000 });
  await page.click('#play');
  const frame = await frameNow(page);
  await page.waitForFunction((f) => window.studio.state.frame > f + 44100 / 4, { timeout: 20000 }, frame);
  await page.waitForSelector('#graph svg', { timeout: 30000 });
  const outside = requests.filter((url) => !url.startsWith(server.url) && !url.startsWith('blob:') &&
    !url.startsWith('data:'));
  assert.deepEqual(outside, []);
  await page.close();
});

test('a file that is not a module gets the loader\'s message; the song plays on', async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  const bad = join(work, 'broken.zef');
  await writeFile(bad, Buffer.from('not a module at all'));
  const input = await page.$('#file');
  await input.uploadFile(bad);
  await page.waitForFunction(() => document.getElementById('status').className === 'bad', { timeout: 20000 });
  const status = await page.$eval('#status', (e) => e.textContent);
  const native = spawnSync(ZEF, ['check', bad], { encoding: 'utf8' });
  assert.notEqual(native.status, 0);
  const message = /: error: (.*)/.exec(native.stderr)[1];
  assert.match(message, /offset/);
  assert.equal(status, `broken.zef: ${message}`);
  assert.equal(await page.evaluate(() => window.studio.state.name), 'Glass Meridian');
  await page.close();
});

test('a damaged share link says so and opens the embedded song', async () => {
  const page = await chromium.browser.newPage();
  await page.goto(`${server.url}#s=AAAAnotdeflate`);
  await page.waitForFunction(() => window.studio && window.studio.state.info !== null, { timeout: 60000 });
  assert.match(await page.$eval('#status', (e) => e.textContent), /^the link's song could not be read: /);
  assert.equal(await page.evaluate(() => window.studio.state.name), 'Glass Meridian');
  await page.close();
});

function linkOf(source) {
  return `${server.url}#s=${deflateRawSync(Buffer.from(source)).toString('base64url')}`;
}

// The page holds a link to the compiler's bounds: a source longer than it
// takes (found while the link inflates, so a small link cannot fill the
// page's memory), and one whose repeats write the same cells over and over,
// each with its message while the last good song stays.
test('a link past the bounds of a source says so; the last good song stays', async () => {
  let wide = 'bpm 125\nrows_per_beat 4\nchannel master master-track\n';
  for (let c = 1; c <= 32; ++c) wide += `channel p${c} poly-synth voices=10\n`;
  wide += 'phrase p length=1\n0:';
  for (let i = 0; i < 9000; ++i) wide += ` cutoff=${i % 200}`;
  wide += '\nend\n';
  for (let c = 1; c <= 32; ++c) wide += `track p${c}\nplay p x10000\nend\n`;
  const cases = [
    { what: 'inflates past 64 MiB', source: '#\n'.repeat(33 * 1024 * 1024 + 1),
      message: /^the link's song could not be read: the song is longer than the 64 MiB a song source may have$/ },
    { what: 'writes the same cells over and over', source: wide,
      message: /^shared song: \d+:\d+: error: the song writes more than 16777216 cells beyond/ },
  ];
  const { page } = await openStudio(chromium.browser, server.url);
  for (const c of cases) {
    const link = linkOf(c.source);
    assert.ok(link.length < 200000, `${c.what}: a link of ${link.length} characters`);
    await page.evaluate(() => { document.getElementById('status').className = ''; });
    const started = Date.now();
    await page.evaluate((hash) => { location.hash = hash; }, new URL(link).hash);
    await page.waitForFunction(() => document.getElementById('status').className === 'bad', { timeout: 30000 });
    assert.ok(Date.now() - started < 20000, `${c.what}: ${Date.now() - started} ms`);
    assert.match(await page.$eval('#status', (e) => e.textContent), c.message, c.what);
    assert.equal(await page.evaluate(() => window.studio.state.name), 'Glass Meridian', c.what);
  }
  await page.close();
});

// The longest song there can be (26 million rows of 40 frames) loads as
// quickly as the tool opens it: the row facts come in one call (asked row by
// row they took 26 million walks of the master track).
test('a link of a song of 26 million rows loads', async () => {
  const rows = 26000000;
  const link = linkOf(`bpm 255\nrows_per_beat 255\nsong_rows ${rows}\nchannel master master-track\n` +
    'channel d drum-synth\nroute d -> master\ntrack d\n  0: tone_trigger=200\nend\n' +
    // A master track of 65,535 rows, which each row's frame asked alone would walk.
    'track master\n  65534: volume=250\nend\n');
  assert.ok(link.length < 300, link);
  const page = await chromium.browser.newPage();
  await page.goto(link);
  await page.waitForFunction(() => window.studio && window.studio.state.info !== null, { timeout: 60000 });
  await page.evaluate(() => window.studio.ready);
  const info = await page.evaluate(() => {
    const i = window.studio.state.info;
    return { rows: i.rows, frames: i.frames, last: i.rowFrames[i.rows], middle: i.rowFrames[i.rows / 2] };
  });
  assert.deepEqual(info, { rows, frames: rows * 40, last: rows * 40, middle: rows * 20 });
  await page.close();
});

test('an edit while paused takes over at once, from the start of the row the position is in', async () => {
  const { page } = await openStudio(chromium.browser, server.url);
  await page.click('#play');
  await page.waitForFunction(() => window.studio.state.frame > 44100 * 1.5, { timeout: 20000 });
  await page.click('#play');  // pause
  const row = await page.evaluate(() => {
    const { rowFrames } = window.studio.state.info;
    return rowFrames.findIndex((f) => f > window.studio.state.frame) - 1;
  });
  const source = (await readFile(SONG, 'utf8')).replace('bpm 126', 'bpm 150');
  await page.evaluate((text) => window.studio.setSource(text), source);
  await page.waitForFunction(() => window.studio.state.info.tempo.bpm === 150, { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.studio.state.editHeardFrom), row);
  assert.equal(await page.evaluate(() => window.studio.state.frame),
    await page.evaluate((r) => window.studio.state.info.rowFrames[r], row));
  // Played from there, it is the new build's render from that row.
  const frames = 44100;
  const played = page.evaluate(async (n) => Array.from(new Uint8Array((await window.studio.capture(n)).buffer)), frames);
  await page.click('#play');
  const bytes = Buffer.from(await played);
  await page.close();
  const file = join(work, 'paused-edit.zefs');
  await writeFile(file, source);
  execFileSync(ZEF, ['build', file, '-o', join(work, 'paused-edit.zef')]);
  const wav = await zefRender(join(work, 'paused-edit.zef'), ['--format', 'f32', '--rows', `${row}:${row + 20}`]);
  sameFile(bytes, wav.subarray(58, 58 + 8 * frames), 'played after the edit');
});

// --- the layout, the graph, the meters, the songs kept ---------------------

const channelNames = async () => [...(await readFile(SONG, 'utf8')).matchAll(/^channel\s+(\S+)/gm)].map((m) => m[1]);

test('at 1280x720 and 1920x1080 the page does not scroll, and every channel, the graph and the scopes are in sight', async () => {
  const names = await channelNames();
  assert.equal(names.length, (await embeddedInfo()).channel_count);
  const { page, errors } = await openStudio(chromium.browser, server.url);
  for (const [width, height] of [[1280, 720], [1920, 1080]]) {
    await page.setViewport({ width, height });
    await new Promise((r) => setTimeout(r, 300));
    const seen = await page.evaluate(() => {
      const inView = (e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      };
      // Each channel's name scrolled to inside its panel, and there on top of everything.
      const channels = [...document.querySelectorAll('#channels .channel')].map((row) => {
        const name = row.querySelector('.name');
        name.scrollIntoView({ block: 'nearest' });
        const r = name.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
        return { name: name.textContent, shown: inView(name) && hit === name };
      });
      const page = document.scrollingElement;
      return {
        channels,
        scrolls: page.scrollHeight > innerHeight || page.scrollWidth > innerWidth || page.scrollTop !== 0,
        parts: Object.fromEntries(['timeline', 'editor', 'graph', 'scope', 'spectrum', 'master-meter', 'play', 'loop', 'share', 'compare']
          .map((id) => [id, inView(document.getElementById(id))])),
      };
    });
    assert.equal(seen.scrolls, false, `${width}x${height}: the page scrolls`);
    assert.deepEqual(seen.channels.map((c) => c.name), names);
    assert.deepEqual(seen.channels.filter((c) => !c.shown), [], `${width}x${height}: channels out of sight`);
    assert.deepEqual(Object.entries(seen.parts).filter(([, shown]) => !shown), [], `${width}x${height}: parts out of sight`);
  }
  // At 1920x1080 every channel is in sight at once.
  const all = await page.evaluate(() => {
    document.getElementById('channels').scrollTop = 0;
    return [...document.querySelectorAll('#channels .name')].every((e) => e.getBoundingClientRect().bottom <=
      document.getElementById('channels').getBoundingClientRect().bottom);
  });
  assert.ok(all, 'at 1920x1080 the channel list needs no scrolling');
  assert.deepEqual(errors, []);
  await page.close();
});

test("the graph's nodes are named as zef graph names them, read at the default size, zoom, and select their channel", async () => {
  const native = execFileSync(ZEF, ['graph', SONG], { encoding: 'utf8' });
  const labels = Object.fromEntries([...native.matchAll(/^\s*(c\d+) \[label="([^"]*)"/gm)]
    .map((m) => [m[1], m[2].replace(/\\n/g, '\n')]));
  assert.match(labels.c3, /^3: hats \(drum-synth\)\n/);
  const { page, errors } = await openStudio(chromium.browser, server.url);
  await page.setViewport({ width: 1280, height: 720 });
  await page.waitForSelector('#graph svg g.node', { timeout: 30000 });
  const drawn = await page.$$eval('#graph svg g.node', (nodes) => Object.fromEntries(nodes.map((n) =>
    [n.querySelector('title').textContent, [...n.querySelectorAll('text')].map((t) => t.textContent).join('\n')])));
  assert.deepEqual(drawn, labels);
  // On screen, a label's letters are at least 10 pixels high before any zoom.
  const textHeight = () => page.$eval('#graph svg g.node text', (t) => t.getBoundingClientRect().height);
  const first = await textHeight();
  assert.ok(first >= 10, `labels ${first} px high`);
  await page.click('#graph-zoom-in');
  assert.ok(await textHeight() > first * 1.2, 'zoomed in');
  await page.click('#graph-fit');
  const fitted = await page.evaluate(() => {
    const box = document.getElementById('graph').getBoundingClientRect();
    const svg = document.querySelector('#graph svg').getBoundingClientRect();
    return svg.left >= box.left - 1 && svg.top >= box.top - 1 && svg.right <= box.right + 1 && svg.bottom <= box.bottom + 1;
  });
  assert.ok(fitted, 'fit shows the whole graph');
  // Dragging pans it.
  const before = await page.$eval('#graph svg', (s) => s.getBoundingClientRect().left);
  const area = await (await page.$('#graph')).boundingBox();
  await page.mouse.move(area.x + 20, area.y + area.height - 10);
  await page.mouse.down();
  await page.mouse.move(area.x + 80, area.y + area.height - 10, { steps: 5 });
  await page.mouse.up();
  assert.ok(Math.abs(await page.$eval('#graph svg', (s) => s.getBoundingClientRect().left) - before - 60) < 2, 'panned');
  // A click on hats' node selects hats in the channel list, and a channel picked there is marked in the graph.
  await page.click('#graph-fit');
  const node = await page.$('#graph svg g.node[data-channel="3"] polygon, #graph svg g.node[data-channel="3"] path');
  await node.click();
  assert.deepEqual(await page.$$eval('#channels .channel.selected .name', (n) => n.map((e) => e.textContent)), ['hats']);
  for (let k = 0; k < 3; ++k) await page.click('#graph-zoom-in');
  await page.click('#channels .channel[data-channel="21"] .name');
  assert.deepEqual(await page.$$eval('#graph g.node.selected title', (n) => n.map((e) => e.textContent)), ['c21']);
  const shown = await page.evaluate(() => {
    const box = document.getElementById('graph').getBoundingClientRect();
    const node = document.querySelector('#graph g.node.selected').getBoundingClientRect();
    return node.left >= box.left && node.right <= box.right && node.top >= box.top && node.bottom <= box.bottom;
  });
  assert.ok(shown, "the selected channel's node is brought into the panel");
  assert.deepEqual(errors, []);
  await page.close();
});

test('Loop shows whether it is on, and the keyboard alone plays, stops, loops and moves', async () => {
  const { page, errors } = await openStudio(chromium.browser, server.url);
  const loop = () => page.$eval('#loop', (b) => [b.getAttribute('aria-pressed'), b.textContent]);
  assert.deepEqual(await loop(), ['false', 'Loop off']);
  const box = await (await page.$('#timeline')).boundingBox();
  await page.mouse.move(box.x + 200, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 260, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
  const region = await page.evaluate(() => window.studio.state.loop);
  const [pressed, text] = await loop();
  assert.equal(pressed, 'true');
  const bars = await page.evaluate(({ start, end }) => {
    const bars = window.studio.state.info.bars;
    const bar = (row) => bars.findLastIndex((b) => b <= row) + 1;
    return [bar(start), bar(end - 1)];
  }, region);
  assert.equal(text, `Loop on · bars ${bars[0]}–${bars[1]}`);
  // On and off looks different, not only in its words.
  const look = await page.$eval('#loop', (b) => getComputedStyle(b).backgroundColor);
  await page.click('#loop');
  assert.deepEqual(await loop(), ['false', 'Loop off']);
  assert.notEqual(await page.$eval('#loop', (b) => getComputedStyle(b).backgroundColor), look);

  // Keys: L turns the same region back on, Space plays and pauses, Escape stops, arrows on the timeline move a bar.
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('l');
  assert.equal((await loop())[0], 'true');
  assert.deepEqual(await page.evaluate(() => window.studio.state.loop), region);
  await page.keyboard.press('l');
  assert.equal((await loop())[0], 'false');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => window.studio.state.playing && window.studio.audioState() === 'running', { timeout: 20000 });
  await page.keyboard.press('Space');
  await page.waitForFunction(() => !window.studio.state.playing);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.studio.state.frame === 0);
  await page.focus('#timeline');
  const visibleFocus = await page.$eval('#timeline', (e) => getComputedStyle(e).outlineStyle);
  assert.notEqual(visibleFocus, 'none');
  for (const bar of [1, 2, 3]) {
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((b) => window.studio.state.frame === window.studio.state.info.rowFrames[window.studio.state.info.bars[b]],
      { timeout: 20000 }, bar);
  }
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => window.studio.state.frame === window.studio.state.info.rowFrames[window.studio.state.info.bars[2]],
    { timeout: 20000 });
  // In the editor, Space is a space and Ctrl+Enter plays.
  await page.click('#editor .cm-content');
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => window.studio.state.playing), false);
  await page.keyboard.down('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Control');
  await page.waitForFunction(() => window.studio.state.playing, { timeout: 20000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the meters hold their peak on a dB scale, and the scopes show what the worklet plays', async () => {
  const { page, errors } = await openStudio(chromium.browser, server.url);
  assert.deepEqual(await page.$$eval('#channels-head .scale span', (s) => s.map((e) => e.textContent)),
    ['-48', '-36', '-24', '-12', '0']);
  // A channel at full scale for an instant: its level falls, its peak stays at 0 dB (red) for a while, then falls too.
  const peak = () => page.$eval('.channel[data-channel="6"] .meter', (m) => {
    const scale = m.getBoundingClientRect();
    const mark = m.querySelector('.peak').getBoundingClientRect();
    const fill = m.querySelector('.fill').getBoundingClientRect();
    return { at: (mark.right - scale.left) / scale.width, fill: fill.width / scale.width,
      over: m.querySelector('.peak').classList.contains('over'), shown: getComputedStyle(m.querySelector('.peak')).display !== 'none' };
  });
  await page.evaluate(() => { window.studio.state.levels[6] = 1; });
  await new Promise((r) => setTimeout(r, 700));
  const held = await peak();
  assert.ok(held.shown && held.over && held.at > 0.97, JSON.stringify(held));
  assert.ok(held.fill < 0.9, `the level itself falls: ${held.fill}`);
  await new Promise((r) => setTimeout(r, 2500));
  const fallen = await peak();
  assert.ok(!fallen.over && (!fallen.shown || fallen.at < 0.9), JSON.stringify(fallen));

  // Playing: the master's peaks come from the worklet and its samples reach the scope.
  await page.click('#play');
  await page.waitForFunction(() => window.studio.state.frame > 44100 * 3, { timeout: 20000 });
  const master = await page.evaluate(() => window.studio.master());
  assert.ok(master.peaks[0] > 0.01 && master.peaks[1] > 0.01, JSON.stringify(master));
  assert.ok(master.scope > 0.01, `the scope sees ${master.scope}`);
  assert.ok(master.spectrum > -90, `the spectrum's loudest bin: ${master.spectrum} dB`);
  await page.click('#play');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the songs typed are kept in the browser: after a closed tab, after a reload, and across opening another', async () => {
  const source = await readFile(SONG, 'utf8');
  const typed = source.replace('song "Glass Meridian"', 'song "Kept <b>Meridian</b>"').replace('bpm 126', 'bpm 131');
  const { page, errors } = await openStudio(chromium.browser, server.url);
  await page.evaluate((text) => window.studio.setSource(text), typed);
  await page.waitForFunction(() => window.studio.state.info.tempo.bpm === 131, { timeout: 20000 });
  // Typed and not yet built is kept too.
  const unbuilt = typed + '\n# half a thought';
  await page.evaluate((text) => window.studio.setSource(text), unbuilt);
  await page.close({ runBeforeUnload: true });  // the tab closed

  const { page: again } = await openStudio(chromium.browser, server.url);
  assert.equal(await again.evaluate(() => window.studio.editor.state.doc.toString()), source, 'the page opens the embedded song');
  await again.waitForSelector('#restore:not([hidden])');
  assert.match(await again.$eval('#restore', (b) => b.textContent), /^Reopen “Kept <b>Meridian<\/b>”/);
  assert.equal(await again.$$eval('#restore b, #recent b', (b) => b.length), 0, 'song names stay text');
  await again.click('#restore');
  await again.waitForFunction((text) => window.studio.editor.state.doc.toString() === text, { timeout: 20000 }, unbuilt);
  await again.waitForFunction(() => window.studio.state.info.tempo.bpm === 131, { timeout: 20000 });
  assert.equal(await again.$eval('#restore', (b) => b.hidden), true);

  // Opening an example keeps this song in Recent, and undo brings it back into the editor.
  const example = (await readdir(resolve(new URL('../../examples/songs', import.meta.url).pathname))).filter((f) => f.endsWith('.zefs')).sort()[0];
  await again.waitForFunction(() => document.querySelectorAll('#examples option').length > 2, { timeout: 20000 });
  await again.select('#examples', `examples/${example}`);
  await again.waitForFunction((text) => window.studio.editor.state.doc.toString() !== text, { timeout: 20000 }, unbuilt);
  await again.waitForFunction(() => window.studio.state.name !== 'Kept <b>Meridian</b>', { timeout: 20000 });
  const recent = await again.$$eval('#recent option', (o) => o.map((e) => e.textContent));
  assert.ok(recent.some((t) => t.startsWith('Kept <b>Meridian</b> · ')), recent.join(' | '));
  await again.click('#undo');
  await again.waitForFunction((text) => window.studio.editor.state.doc.toString() === text, { timeout: 20000 }, unbuilt);
  await again.click('#redo');
  await again.waitForFunction((text) => window.studio.editor.state.doc.toString() !== text, { timeout: 20000 }, unbuilt);

  // A reload brings the last one back the same way; no more than eight are kept.
  await again.evaluate(() => {
    for (let k = 0; k < 12; ++k) { window.studio.state.songId = `test-${k}`; window.studio.keepSong(`# song ${k}\n`); }
  });
  assert.equal((await again.evaluate(() => window.studio.recent())).length, 8);
  await again.reload();
  await again.waitForFunction(() => window.studio && window.studio.state.info !== null, { timeout: 60000 });
  await again.evaluate(() => window.studio.ready);
  assert.match(await again.$eval('#restore', (b) => (b.hidden ? '' : b.textContent)), /^Reopen/);
  // The eight kept now count the song that opened; the menu offers the other seven, newest first.
  assert.equal((await again.evaluate(() => window.studio.recent()))[0].name, 'Glass Meridian');
  assert.deepEqual(await again.$$eval('#recent option', (o) => o.slice(1).map((e) => e.value)),
    [11, 10, 9, 8, 7, 6, 5].map((k) => `test-${k}`));
  await again.evaluate(() => localStorage.clear());
  assert.deepEqual(errors, []);
  await again.close();
});

test('the pattern grid lays out the decompiled phrases and ramps as the rows written, follows the play position, and a click plays from its row', async () => {
  // A song written row by row, which zef decompile gives back as phrases and a ramp.
  let kick = '';
  let bass = '';
  for (let r = 0; r < 64; r += 4) kick += `  ${r}: tone_trigger=${r % 8 ? 100 : 140}\n`;
  for (let r = 0; r < 64; r += 2) bass += `  ${r}: cutoff=${20 + 2 * r}${r % 8 === 0 ? ' A-2' : r % 8 === 4 ? ' off' : ''}\n`;
  const grid = 'song "Grid"\nbpm 120\nrows_per_beat 4\nsong_rows 64\nchannel master master-track\nchannel kick drum-synth\n' +
    `channel bass mono-synth\nroute kick -> master\nroute bass -> master\ntrack kick\n${kick}end\n` +
    `track bass\n  0: wave1=saw\n${bass}end\n`;
  const file = join(work, 'grid.zefs');
  await writeFile(file, grid);
  execFileSync(ZEF, ['build', file, '-o', join(work, 'grid.zef')]);
  const decompiled = execFileSync(ZEF, ['decompile', join(work, 'grid.zef'), '-o', '-'], { encoding: 'utf8' });
  assert.match(decompiled, /^\s*play phrase\d+ .*x\d+$/m);
  assert.match(decompiled, /^\s*ramp cutoff=20\.\.144 rows=0\.\.62 every=2$/m);
  // What each row of each channel sets, as written: its words in any order.
  const written = new Map([[1, new Map()], [2, new Map()]]);
  for (const [channel, text] of [[1, kick], [2, '  0: wave1=saw\n' + bass]]) {
    for (const [, row, words] of text.matchAll(/^\s*(\d+): (.*)$/gm)) {
      const rows = written.get(channel);
      rows.set(+row, [...(rows.get(+row) || []), ...words.split(' ')]);
    }
  }

  const { page, errors } = await openStudio(chromium.browser, server.url);
  await page.setViewport({ width: 1280, height: 720 });
  await page.evaluate((text) => window.studio.setSource(text), grid);
  await page.waitForFunction(() => window.studio.state.name === 'Grid', { timeout: 20000 });
  await page.keyboard.press('p');
  await page.waitForFunction(() => window.studio.pattern().columns.length > 0, { timeout: 30000 });
  assert.equal(await page.$eval('#editor', (e) => e.hidden), true);
  const shown = await page.evaluate(() => window.studio.pattern().columns.map((c) =>
    [c.channel, [...c.rows.keys()].map((r) => [r, window.studio.patternWords(c.rows.get(r))])]));
  assert.deepEqual(shown.map(([channel]) => channel), [1, 2]);
  for (const [channel, rows] of shown) {
    const expected = [...written.get(channel)].map(([r, words]) => [r, [...words].sort()]);
    assert.deepEqual(rows.map(([r, words]) => [r, [...words].sort()]), expected, `channel ${channel}`);
  }
  // The notes stand first in their cells, values after them.
  const first = await page.evaluate(() => window.studio.pattern().describe()[0]);
  assert.deepEqual(first.slice(0, 2), [0, 'tone_trigger=140']);
  assert.match(first[2], /^A-2 (cutoff=20 wave1=saw|wave1=saw cutoff=20)$/);
  await page.click('#tab-source');

  // The embedded song again, for a play position to follow.
  await page.evaluate((text) => window.studio.setSource(text), await readFile(SONG, 'utf8'));
  await page.waitForFunction(() => window.studio.state.name === 'Glass Meridian', { timeout: 20000 });
  await page.click('#tab-pattern');
  await page.waitForFunction(() => window.studio.pattern().rows > 1000, { timeout: 30000 });
  // Playing, the playing row stays in sight; a click on a row plays from it.
  await page.evaluate(() => window.studio.seekRow(600));
  await page.click('#play');
  await page.waitForFunction(() => window.studio.state.frame > window.studio.state.info.rowFrames[610], { timeout: 20000 });
  const inSight = await page.evaluate(() => {
    const grid = window.studio.pattern();
    return grid.playing >= grid.top && grid.playing < grid.top + grid.visibleRows();
  });
  assert.ok(inSight, 'the playing row is in sight');
  await page.click('#play');  // pause
  const target = await page.evaluate(() => window.studio.pattern().top + 3);
  const box = await (await page.$('#pattern')).boundingBox();
  await page.mouse.click(box.x + 100, box.y + 22 + 3 * 16 + 8);
  await page.waitForFunction((row) => window.studio.state.frame === window.studio.state.info.rowFrames[row], { timeout: 20000 }, target);
  await page.click('#tab-source');
  assert.equal(await page.$eval('#pattern', (e) => e.hidden), true);
  assert.deepEqual(errors, []);
  await page.close();
});
