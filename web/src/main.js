// The studio page: the editor, the transport and timeline, the channels,
// the graph, files and the share link. The engine runs in two workers: the
// player, which renders ahead into the audio worklet, and the tools.
import { EditorView, basicSetup } from 'codemirror';
import { keymap } from '@codemirror/view';
import { indentWithTab } from '@codemirror/commands';
import { linter, lintGutter } from '@codemirror/lint';
import { oneDark } from '@codemirror/theme-one-dark';
import { zefLanguage } from './language.js';
import { sourceToFragment, fragmentToSource } from './share.js';

const RATE = 44100;
const $ = (id) => document.getElementById(id);

// --- workers: requests with answers ---------------------------------------
function startWorker(name, handlers = {}) {
  const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module', name });
  const waiting = new Map();
  let next = 1;
  worker.onmessage = (event) => {
    const { id, result, error, partial } = event.data;
    if (id === undefined) {
      if (handlers.onEvent) handlers.onEvent(event.data);
      return;
    }
    const entry = waiting.get(id);
    if (!entry) return;
    if (partial !== undefined) {
      if (entry.onPartial) entry.onPartial(partial);
      return;
    }
    waiting.delete(id);
    if (error !== undefined) entry.reject(new Error(error)); else entry.resolve(result);
  };
  return {
    worker,
    ask(type, fields = {}, transfer = [], onPartial = null) {
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject, onPartial });
        worker.postMessage({ type, id, ...fields }, transfer);
      });
    },
  };
}

const player = startWorker('player', {
  // An edit has taken over: it is heard from that row.
  onEvent(event) {
    if (event.type === 'took-over' && state.nextEdit) {
      state.nextEdit.tookOver = event.row;
      state.nextEdit.catchUp = event.catchUp || null;
      tookOver(state.nextEdit);
    }
  },
});
const tools = startWorker('tools');
const waves = startWorker('waveform');

// --- state --------------------------------------------------------------
const state = {
  name: 'song',
  module: null,       // the module playing (the last good build)
  info: null,         // its rows, frames, channel kinds, bars
  names: [],          // channel names
  mutes: new Set(),
  solos: new Set(),
  gen: 0,
  frame: 0,           // the frame playing
  playing: false,
  ended: false,
  loop: null,         // {start, end} rows, or null
  loopOn: false,
  waveform: null,
  levels: [],
  userEdited: false,  // the editor's text was typed, not loaded
  errors: [],
  starved: 0,         // audio quanta the worklet had nothing to play for
  editHeardFrom: -1,  // the row from which the last edit is heard
  editCatchUp: null,  // how it caught up while playing: {from, seeks, converged}
  nextEdit: null,     // {names, info, tookOver}: a build on its way in
  lastRender: null,   // {seconds, frames} of the last WAV rendered
  baseline: null,     // {source} or {module}, and {label}: the version Compare compares with
  changedRows: [],    // [first, end) row ranges that Compare found differing, marked on the timeline
};

let audio = null;  // {context, node}
let captured = null;  // waits for the frames the worklet copies

async function startAudio() {
  if (audio) return audio;
  const context = new AudioContext({ sampleRate: RATE, latencyHint: 'interactive' });
  await context.audioWorklet.addModule(new URL('./worklet.js', import.meta.url));
  const node = new AudioWorkletNode(context, 'zef-playback', { numberOfInputs: 0, outputChannelCount: [2] });
  node.connect(context.destination);
  const channel = new MessageChannel();
  node.port.postMessage({ type: 'worker', port: channel.port1 }, [channel.port1]);
  player.worker.postMessage({ type: 'port', port: channel.port2 }, [channel.port2]);
  node.port.onmessage = (event) => onWorklet(event.data);
  await context.suspend();
  audio = { context, node };
  return audio;
}

function onWorklet(message) {
  if (message.gen !== state.gen) return;
  if (message.type === 'position') {
    if (message.frame >= 0) state.frame = message.frame;
    if (message.starved && state.playing) state.starved += 1;
    if (message.levels) {
      message.levels.forEach((v, c) => { state.levels[c] = Math.max(v, (state.levels[c] || 0) * 0.85); });
    }
  } else if (message.type === 'captured') {
    if (captured) captured(message.samples);
    captured = null;
  } else if (message.type === 'ended') {
    state.ended = true;
    pause();
  }
}

// --- songs ----------------------------------------------------------------
function setStatus(text, kind = '') {
  const status = $('status');
  status.textContent = text;
  status.className = kind;
}

function resetGeneration() {
  state.gen += 1;
  if (audio) audio.node.port.postMessage({ type: 'flush', gen: state.gen });
  return state.gen;
}

// Plays `module` from the start (a new song), with `names` for its channels.
async function loadModule(module, names, songName) {
  const gen = resetGeneration();
  state.nextEdit = null;
  state.mutes.clear();
  state.solos.clear();
  state.loop = null;
  state.loopOn = false;
  state.info = await player.ask('load', { module, gen, row: 0 });
  state.module = module;
  state.names = names;
  state.name = songName || 'song';
  state.frame = 0;
  state.ended = false;
  state.levels = [];
  state.waveform = null;
  player.ask('loop', { region: null });
  afterNewModule();
}

// An edit that compiled: the song goes on at the row it has reached.
// While it plays, the new build takes over a little later, at a row (the
// player says when: tookOver); while paused, at once, from the start of the
// row the position is in.
async function takeEdit(module, names) {
  if (sameBytes(module, state.module)) return;
  const previous = state.module;
  state.module = module;
  const edit = { names: names ? names.channels : state.names };
  state.nextEdit = edit;
  try {
    if (state.playing) {
      edit.info = await player.ask('replace', { module });
    } else {
      const row = state.info ? rowOfFrame(state.frame) : 0;
      const gen = resetGeneration();
      edit.info = await player.ask('replace', { module, now: { row, gen } });
    }
  } catch (error) {
    // Refused (a song without rows): the last good build plays on.
    if (state.nextEdit === edit) state.nextEdit = null;
    state.module = previous;
    setStatus(`the build was refused: ${error.message}; the last good build plays on`, 'bad');
    return false;
  }
  if (edit.tookOver !== undefined) tookOver(edit);
}

function tookOver(edit) {
  if (state.nextEdit !== edit) return;
  if (!edit.info) return;  // the player's answer is on its way: it comes back here
  state.nextEdit = null;
  const channelsBefore = state.info ? state.info.channels : -1;
  state.info = edit.info;
  state.names = edit.names;
  if (state.info.channels !== channelsBefore) {
    state.mutes.clear();
    state.solos.clear();
  }
  for (const c of state.solos) if (!state.info.generators[c]) state.solos.delete(c);  // as the song does
  if (state.loop && state.loop.end > state.info.rows) setLoop(null, false);  // the player is told too
  if (!state.playing) state.frame = state.info.rowFrames[Math.min(edit.tookOver, state.info.rows)];
  if (state.ended && state.frame < state.info.frames) state.ended = false;
  state.editHeardFrom = edit.tookOver;
  state.editCatchUp = edit.catchUp || null;
  afterNewModule();
}

// The waveform of the song playing: one render at a time in its worker,
// and of the newest module only (edits that came while it drew are skipped).
let waveformTimer = 0;
let waveformBusy = false;
async function drawWaveform() {
  if (waveformBusy) return;
  waveformBusy = true;
  try {
    let module;
    do {
      module = state.module;
      const peaks = await waves.ask('waveform', { module, columns: 1200 }, [], (part) => {
        if (module === state.module) state.waveform = part;
      });
      if (module === state.module) state.waveform = peaks;
    } while (module !== state.module);
  } finally {
    waveformBusy = false;
  }
}

function afterNewModule() {
  renderChannels();
  $('song-name').textContent = state.name;
  $('length').textContent = clock(state.info.frames);
  clearTimeout(waveformTimer);
  waveformTimer = setTimeout(drawWaveform, state.waveform ? 800 : 0);
  drawGraph(state.module);
}

function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

// --- the editor -------------------------------------------------------------
let compileCount = 0;
const songLinter = linter(async (view) => {
  const source = view.state.doc.toString();
  const ticket = ++compileCount;
  const result = await tools.ask('compile', { source });
  if (ticket !== compileCount) return [];
  const doc = view.state.doc;
  const hadErrors = state.errors.length > 0;
  state.errors = result.errors;
  if (result.module) {
    const changed = !sameBytes(result.module, state.module);
    const refused = (state.userEdited || !state.module) && await takeEdit(result.module, result.names) === false;
    if (!refused && (changed || hadErrors)) setStatus(`${state.name}: builds`, 'good');
  } else {
    setStatus(`${result.errors.length} error${result.errors.length === 1 ? '' : 's'}: ${result.errors[0].text}; the last good build plays on`, 'bad');
  }
  return result.errors.map((e) => {
    const line = doc.line(Math.min(Math.max(1, e.line), doc.lines));
    const from = Math.min(line.from + Math.max(0, e.column - 1), line.to);
    return { from, to: Math.max(from + 1, line.to), severity: 'error', message: `${e.line}:${e.column}: ${e.message}` };
  });
}, { delay: 300 });

const editor = new EditorView({
  parent: $('editor'),
  extensions: [
    basicSetup,
    keymap.of([indentWithTab]),
    zefLanguage,
    oneDark,
    lintGutter(),
    songLinter,
    EditorView.updateListener.of((update) => {
      if (update.docChanged && update.transactions.some((t) => t.isUserEvent('input') || t.isUserEvent('delete') ||
          t.isUserEvent('undo') || t.isUserEvent('redo') || t.isUserEvent('move'))) {
        state.userEdited = true;
      }
    }),
  ],
});

function setSource(source) {
  editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: source } });
}

// A song from its source: built, then played from the start.
async function openSource(source, songName) {
  const result = await tools.ask('compile', { source });
  state.userEdited = false;
  setSource(source);
  if (!result.module) {
    setStatus(`${songName}: ${result.errors[0].text}`, 'bad');
    return false;
  }
  await loadModule(result.module, result.names.channels, result.names.song || songName);
  setBaseline({ source }, 'it was opened');
  return true;
}

async function openModule(bytes, fileName) {
  const songName = fileName.replace(/\.[^.]*$/, '');
  const info = await tools.ask('info', { module: bytes });  // throws with the loader's message
  const source = await tools.ask('decompile', { module: bytes, name: songName });
  state.userEdited = false;
  setSource(source);
  const names = await tools.ask('names', { source });
  await loadModule(bytes, names ? names.channels : Array.from({ length: info.channels }, (_, c) => `ch${c}`), songName);
  setBaseline({ module: bytes }, 'it was opened');
}

// A MIDI file imported into the current song (when 'MIDI into this song' is
// checked) or the default template; the report stays beside the editor.
async function openMidi(bytes, fileName) {
  const template = $('midi-template').checked ? editor.state.doc.toString() : '';
  const { source, report } = await tools.ask('importMidi', { midi: bytes, template });
  $('import-report').textContent = report;
  $('import-report').hidden = $('import-title').hidden = false;
  await openSource(source, fileName.replace(/\.[^.]*$/, ''));
}

async function openFile(file) {
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const midi = /\.midi?$/i.test(file.name);
    if (!midi) $('import-report').hidden = $('import-title').hidden = true;
    if (midi) await openMidi(bytes, file.name);
    else if (/\.zef$/i.test(file.name)) await openModule(bytes, file.name);
    else await openSource(new TextDecoder().decode(bytes), file.name.replace(/\.[^.]*$/, ''));
    stop();
  } catch (error) {
    setStatus(`${file.name}: ${error.message}`, 'bad');
  }
}

// --- transport ----------------------------------------------------------
async function play() {
  const { context } = await startAudio();
  if (state.ended) await seekRow(state.loopOn && state.loop ? state.loop.start : 0);
  await context.resume();
  state.playing = true;
  $('play').textContent = 'Pause';
}

function pause() {
  if (audio) audio.context.suspend();
  state.playing = false;
  $('play').textContent = 'Play';
}

function stop() {
  pause();
  seekRow(state.loopOn && state.loop ? state.loop.start : 0);
}

async function seekRow(row) {
  if (!state.info) return;
  await startAudio();
  const gen = resetGeneration();
  state.ended = false;
  state.frame = await player.ask('seek', { row, gen });
}

function setLoop(region, on) {
  state.loop = region;
  state.loopOn = on && region !== null;
  $('loop').classList.toggle('on', state.loopOn);
  player.ask('loop', { region: state.loopOn ? region : null });
}

// --- position ---------------------------------------------------------------
function rowOfFrame(frame) {
  const f = state.info.rowFrames;
  let lo = 0;
  let hi = state.info.rows;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (f[mid] <= frame) lo = mid; else hi = mid - 1;
  }
  return lo;
}

function barOfRow(row) {
  const bars = state.info.bars;
  let lo = 0;
  let hi = bars.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (bars[mid] <= row) lo = mid; else hi = mid - 1;
  }
  return lo;
}

function clock(frames) {
  const s = frames / RATE;
  const m = Math.floor(s / 60);
  return `${String(m).padStart(2, '0')}:${(s - 60 * m).toFixed(1).padStart(4, '0')}`;
}

// --- the timeline -------------------------------------------------------------
const canvas = $('timeline');
let drag = null;

function xToRow(x) {
  const frame = Math.max(0, Math.min(1, x / canvas.clientWidth)) * state.info.frames;
  return rowOfFrame(frame);
}

canvas.addEventListener('pointerdown', (event) => {
  if (!state.info) return;
  canvas.setPointerCapture(event.pointerId);
  drag = { x: event.offsetX, row: xToRow(event.offsetX), moved: false };
});
canvas.addEventListener('pointermove', (event) => {
  if (!drag) return;
  if (Math.abs(event.offsetX - drag.x) > 4) drag.moved = true;
  if (drag.moved) {
    const a = drag.row;
    const b = xToRow(event.offsetX);
    state.loop = { start: Math.min(a, b), end: Math.max(a, b) + 1 };
  }
});
canvas.addEventListener('pointerup', (event) => {
  if (!drag) return;
  if (drag.moved && state.loop) {
    setLoop(state.loop, true);
    seekRow(state.loop.start);
  } else {
    seekRow(xToRow(event.offsetX));
  }
  drag = null;
});

function drawTimeline() {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = '#14171c';
  g.fillRect(0, 0, w, h);
  if (!state.info) return;
  const frames = state.info.frames || 1;
  const xOfRow = (row) => (state.info.rowFrames[row] / frames) * w;
  if (state.loop) {
    g.fillStyle = state.loopOn ? 'rgba(90, 160, 255, 0.22)' : 'rgba(160, 160, 160, 0.12)';
    g.fillRect(xOfRow(state.loop.start), 0, xOfRow(state.loop.end) - xOfRow(state.loop.start), h);
  }
  g.fillStyle = 'rgba(255, 110, 90, 0.30)';
  for (const [first, end] of state.changedRows) {
    const from = xOfRow(Math.min(first, state.info.rows));
    const to = xOfRow(Math.min(end, state.info.rows));
    g.fillRect(from, 0, Math.max(2, to - from), h);
  }
  const top = 16;
  const mid = top + (h - top) / 2;
  if (state.waveform) {
    const peaks = state.waveform;
    const columns = peaks.length / 2;
    g.fillStyle = '#5fb3a1';
    for (let c = 0; c < columns; ++c) {
      const x = (c / columns) * w;
      const lo = Math.max(-1, peaks[2 * c]);
      const hi = Math.min(1, peaks[2 * c + 1]);
      g.fillRect(x, mid - hi * (h - top) / 2, Math.max(1, w / columns), Math.max(1, (hi - lo) * (h - top) / 2));
    }
  }
  const bars = state.info.bars;
  const every = [1, 2, 4, 8, 16, 32].find((n) => (w / bars.length) * n >= 28) || 64;
  g.font = '10px sans-serif';
  for (let b = 0; b < bars.length; b += 1) {
    const x = xOfRow(bars[b]);
    g.fillStyle = b % every === 0 ? 'rgba(255,255,255,0.35)' : 'rgba(255,255,255,0.07)';
    if (b % every === 0 || (w / bars.length) > 4) g.fillRect(x, b % every === 0 ? 0 : top, 1, h);
    if (b % every === 0) {
      g.fillStyle = '#aab';
      g.fillText(String(b + 1), x + 3, 11);
    }
  }
  const px = (state.frame / frames) * w;
  g.fillStyle = '#ffcc55';
  g.fillRect(px - 1, 0, 2, h);
}

// --- channels -------------------------------------------------------------
function renderChannels() {
  const list = $('channels');
  list.textContent = '';
  const info = state.info;
  for (let c = 0; c < info.channels; ++c) {
    const row = document.createElement('div');
    row.className = 'channel';
    row.dataset.channel = c;
    const number = document.createElement('span');
    number.className = 'number';
    number.textContent = c;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = state.names[c] || '';
    const kind = document.createElement('span');
    kind.className = 'kind';
    kind.textContent = info.kinds[c] || 'empty';
    const meter = document.createElement('span');
    meter.className = 'meter';
    meter.appendChild(document.createElement('span'));
    const mute = document.createElement('button');
    mute.textContent = 'M';
    mute.title = 'mute: renders, sends nothing on';
    mute.className = 'mute';
    mute.onclick = () => toggle('mute', state.mutes, c, mute);
    const solo = document.createElement('button');
    solo.textContent = 'S';
    solo.className = 'solo';
    solo.title = 'solo: mutes every other generator';
    solo.disabled = !info.generators[c];
    solo.onclick = () => toggle('solo', state.solos, c, solo);
    mute.classList.toggle('on', state.mutes.has(c));
    solo.classList.toggle('on', state.solos.has(c));
    row.append(number, name, kind, meter, mute, solo);
    list.appendChild(row);
  }
}

async function toggle(type, set, channel, button) {
  const on = !set.has(channel);
  if (on) set.add(channel); else set.delete(channel);
  button.classList.toggle('on', on);
  await player.ask(type, { channel, on });
}

function drawMeters() {
  const rows = $('channels').children;
  for (let c = 0; c < rows.length; ++c) {
    const v = state.levels[c] || 0;
    const db = v > 0 ? 20 * Math.log10(v) : -120;
    const fill = rows[c].querySelector('.meter > span');
    fill.style.width = `${Math.max(0, Math.min(100, ((db + 48) / 48) * 100))}%`;
    fill.classList.toggle('over', v >= 1);
    state.levels[c] = v * 0.92;
  }
}

// --- the graph ----------------------------------------------------------------
let vizPromise = null;
let graphTicket = 0;
async function drawGraph(module) {
  const ticket = ++graphTicket;
  const dot = await tools.ask('graph', { module, name: state.name });
  const box = $('graph');
  if (dot === null) {
    box.textContent = 'This build of the engine draws no graph.';
    return;
  }
  if (!vizPromise) vizPromise = import('@viz-js/viz').then((viz) => viz.instance());
  const viz = await vizPromise;
  if (ticket !== graphTicket) return;
  box.textContent = '';
  box.appendChild(viz.renderSVGElement(dot));
}

// --- files and links --------------------------------------------------------
function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

async function downloadWav() {
  setStatus('rendering the WAV…');
  const { wav, seconds, frames } = await tools.ask('wav', {
    module: state.module, mutes: [...state.mutes], solos: [...state.solos] });
  state.lastRender = { seconds, frames };
  const factor = frames / RATE / seconds;
  $('render-speed').textContent = `WAV: ${clock(frames)} in ${seconds.toFixed(2)} s, ${factor.toFixed(1)}x realtime`;
  setStatus(`${state.name}.wav written`, 'good');
  download(wav, `${state.name}.wav`, 'audio/wav');
}

async function share() {
  const fragment = await sourceToFragment(editor.state.doc.toString());
  const link = `${location.origin}${location.pathname}#${fragment}`;
  history.replaceState(null, '', `#${fragment}`);
  $('share-link').value = link;
  $('share-box').hidden = false;
  $('share-link').select();
  setBaseline({ source: editor.state.doc.toString() }, 'it was shared');
  try { await navigator.clipboard.writeText(link); setStatus('share link copied', 'good'); } catch {
    setStatus('share link ready below', 'good');
  }
  return link;
}

async function openFragment() {
  const source = await fragmentToSource(location.hash);
  if (source === null) return false;
  await openSource(source, 'shared song');
  return true;
}

// --- what changed ---------------------------------------------------------------
// The version to compare with: the song as it was opened, saved or shared.
function setBaseline(version, label) {
  state.baseline = { ...version, label };
  state.changedRows = [];
}

// zef diff of that version and the editor's source: the report in a
// dialog, and the rows that differ marked on the timeline.
async function compare() {
  if (!state.baseline) return null;
  setStatus('comparing…');
  const report = await tools.ask('diff', { before: state.baseline, after: { source: editor.state.doc.toString() } });
  state.changedRows = report.changes.filter((c) => c.first_row >= 0).map((c) => [c.first_row, c.end_row]);
  for (const c of report.changes) if (c.to_row >= 0) state.changedRows.push([c.to_row, c.to_row + c.end_row - c.first_row]);
  const lines = [];
  if (report.same_module) lines.push('The same song: nothing changed.');
  else if (report.changes.length === 0) lines.push('The song differs only in how it is written: it builds the same cells.');
  for (const c of report.changes) lines.push(`${c.name ? c.name + ': ' : ''}${c.text}`);
  const sound = report.sound;
  if (sound && !report.same_module) {
    if (sound.identical) {
      lines.push('', 'The sound is the same, sample for sample.');
    } else {
      lines.push('', `The sound differs from ${clock(sound.first_frame)} (row ${sound.first_row}) to ${clock(sound.last_frame)} (row ${sound.last_row})` +
        (sound.same_again_frame === null ? ', up to the end.' : `, and is the same again from ${clock(sound.same_again_frame)}.`));
      for (const run of sound.bars) {
        const bars = run.first_bar === run.last_bar ? `bar ${run.first_bar}` : `bars ${run.first_bar}-${run.last_bar}`;
        lines.push(`  ${bars}: the difference at ${run.rms_dbfs === null ? '-inf' : run.rms_dbfs.toFixed(1)} dBFS RMS`);
      }
    }
  }
  $('compare-since').textContent = state.baseline.label;
  $('compare-report').textContent = lines.join('\n');
  if (!$('compare-box').open) $('compare-box').showModal();
  setStatus(report.same_module || (sound && sound.identical) ? 'no change in the sound' : 'changes marked on the timeline', 'good');
  return report;
}

// --- example songs ------------------------------------------------------------
async function listExamples() {
  const menu = $('examples');
  const embedded = document.createElement('option');
  embedded.value = 'song.zefs';
  embedded.textContent = 'Glass Meridian (the embedded song)';
  menu.appendChild(embedded);
  try {
    const list = await (await fetch(new URL('./examples/index.json', import.meta.url))).json();
    for (const { file, name } of list) {
      const option = document.createElement('option');
      option.value = `examples/${file}`;
      option.textContent = name;
      menu.appendChild(option);
    }
  } catch {
    // a page served without its examples still opens the embedded song
  }
}

async function openExample(path) {
  const source = await (await fetch(new URL(`./${path}`, import.meta.url))).text();
  const name = path.replace(/^.*\//, '').replace(/\.zefs$/, '');
  if (await openSource(source, name)) {
    stop();
    setStatus(`${state.name}: opened`, 'good');
  }
}

// --- wiring -------------------------------------------------------------------
$('play').onclick = () => (state.playing ? pause() : play());
$('stop').onclick = stop;
$('loop').onclick = () => setLoop(state.loop || (state.info && { start: 0, end: state.info.rows }), !state.loopOn);
$('open').onclick = () => $('file').click();
$('file').onchange = () => { if ($('file').files[0]) openFile($('file').files[0]); $('file').value = ''; };
$('download-module').onclick = () => download(state.module, `${state.name}.zef`, 'application/octet-stream');
$('download-source').onclick = () => {
  const source = editor.state.doc.toString();
  download(source, `${state.name}.zefs`, 'text/plain');
  setBaseline({ source }, 'it was saved');
};
$('download-wav').onclick = () => downloadWav().catch((e) => setStatus(e.message, 'bad'));
$('share').onclick = () => share();
$('examples').onchange = () => {
  const path = $('examples').value;
  $('examples').value = '';
  if (path) openExample(path).catch((e) => setStatus(`the example could not be opened: ${e.message}`, 'bad'));
};
$('compare').onclick = () => compare().catch((e) => setStatus(`compare: ${e.message}`, 'bad'));
document.addEventListener('dragover', (event) => { event.preventDefault(); document.body.classList.add('dropping'); });
document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dropping');
  const file = event.dataTransfer.files[0];
  if (file) openFile(file);
});
document.addEventListener('keydown', (event) => {
  if (event.code === 'Space' && !editor.hasFocus && event.target.tagName !== 'INPUT') {
    event.preventDefault();
    $('play').click();
  }
});
window.addEventListener('hashchange', () => {
  openFragment().then((ok) => ok && stop(), (error) => setStatus(`the link's song could not be read: ${error.message}`, 'bad'));
});

function frameLoop() {
  if (state.info) {
    const row = rowOfFrame(state.frame);
    const bar = barOfRow(row);
    const barStart = state.info.bars[bar];
    let beat = 1;  // beats of the bar so far, each with the tempo of its rows
    for (let r = barStart, into = 0; r < row; ++r) {
      if (++into >= (state.info.rowsPerBeat[r] || 4)) { into = 0; ++beat; }
    }
    $('time').textContent = clock(state.frame);
    $('where').textContent = `bar ${bar + 1}.${beat} · row ${row}`;
    drawMeters();
  }
  drawTimeline();
  requestAnimationFrame(frameLoop);
}

async function start() {
  startAudio();
  listExamples();
  requestAnimationFrame(frameLoop);
  let opened = false;
  try {
    opened = await openFragment();
  } catch (error) {
    setStatus(`the link's song could not be read: ${error.message}`, 'bad');
  }
  if (!opened) {
    const source = await (await fetch(new URL('./song.zefs', import.meta.url))).text();
    await openSource(source, 'song');
  }
}

// For the page's tests and for the console.
window.studio = {
  ready: start(),
  state,
  editor,
  share,
  compare,
  openExample,
  audioState: () => (audio ? audio.context.state : 'none'),
  // The next `frames` frames that play, as the worklet plays them.
  capture: async (frames) => {
    const { node } = await startAudio();
    const done = new Promise((resolve) => { captured = resolve; });
    node.port.postMessage({ type: 'capture', frames });
    return done;
  },
  setSource: (source) => editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: source },
    userEvent: 'input' }),
};
