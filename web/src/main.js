// The studio page: the editor, the transport and timeline, the channels,
// the graph, files and the share link. The engine runs in two workers: the
// player, which renders ahead into the audio worklet, and the tools.
import { EditorView, basicSetup } from 'codemirror';
import { keymap } from '@codemirror/view';
import { indentWithTab, undo, redo, isolateHistory } from '@codemirror/commands';
import { linter, lintGutter } from '@codemirror/lint';
import { oneDark } from '@codemirror/theme-one-dark';
import { Prec } from '@codemirror/state';
import { zefLanguage } from './language.js';
import { sourceToFragment, fragmentToSource } from './share.js';
import { GraphView } from './graph-view.js';
import { PatternView, parsePattern, cellWords } from './pattern.js';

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
  holds: [],          // per channel: the peak held, {db, at}
  master: { peaks: [0, 0], holds: [{ db: -120, at: 0 }, { db: -120, at: 0 }], clipped: -Infinity },
  selected: -1,       // the channel selected in the list and the graph
  songId: null,       // the entry of the recent songs that the editor's text goes to
  keptName: null,     // the name it is kept under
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
  // What the worklet plays, for the scope and the spectrum: the left and
  // right channels, and the two together.
  const splitter = context.createChannelSplitter(2);
  node.connect(splitter);
  const scopes = [0, 1].map((side) => {
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    splitter.connect(analyser, side);
    return analyser;
  });
  const spectrum = context.createAnalyser();
  spectrum.fftSize = 8192;
  spectrum.smoothingTimeConstant = 0.7;
  spectrum.minDecibels = -100;
  spectrum.maxDecibels = 0;
  node.connect(spectrum);
  const channel = new MessageChannel();
  node.port.postMessage({ type: 'worker', port: channel.port1 }, [channel.port1]);
  player.worker.postMessage({ type: 'port', port: channel.port2 }, [channel.port2]);
  node.port.onmessage = (event) => onWorklet(event.data);
  await context.suspend();
  audio = { context, node, scopes, spectrum };
  return audio;
}

function onWorklet(message) {
  if (message.gen !== state.gen) return;
  if (message.type === 'position') {
    // Paused, the position stays where the pause left it: a report still
    // on its way from the audio thread does not move it on.
    if (message.frame >= 0 && state.playing) state.frame = message.frame;
    if (message.starved && state.playing) state.starved += 1;
    if (message.levels) {
      message.levels.forEach((v, c) => { state.levels[c] = Math.max(v, (state.levels[c] || 0) * 0.85); });
    }
    if (message.peaks) {
      message.peaks.forEach((v, side) => { state.master.peaks[side] = Math.max(v, state.master.peaks[side] * 0.85); });
      if (message.peaks[0] >= 1 || message.peaks[1] >= 1) state.master.clipped = performance.now();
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
  state.name = state.keptName = songName || 'song';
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
  const edit = { names: names ? names.channels : state.names, songName: names && names.song };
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
  if (edit.songName) state.name = state.keptName = edit.songName;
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
  if (state.selected >= state.info.channels) state.selected = -1;
  renderChannels();
  showLoop();
  $('song-name').textContent = state.name;
  $('length').textContent = clock(state.info.frames);
  clearTimeout(waveformTimer);
  waveformTimer = setTimeout(drawWaveform, state.waveform ? 800 : 0);
  drawGraph(state.module);
  if (!$('pattern').hidden) loadPattern().catch((e) => setStatus(`the pattern grid: ${e.message}`, 'bad'));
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
  // The empty editor before the first song opens has nothing to say (its
  // error would cover what the page says about the song it opens).
  if (!state.module && source === '') return [];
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
    Prec.highest(keymap.of([{ key: 'Mod-Enter', run: () => { $('play').click(); return true; } }])),
    zefLanguage,
    oneDark,
    lintGutter(),
    songLinter,
    EditorView.updateListener.of((update) => {
      if (update.docChanged && update.transactions.some((t) => t.isUserEvent('input') || t.isUserEvent('delete') ||
          t.isUserEvent('undo') || t.isUserEvent('redo') || t.isUserEvent('move'))) {
        state.userEdited = true;
      }
      if (update.docChanged) keepSoon();
    }),
  ],
});

// A song opened: one step of the editor's history of its own, so that undo
// brings back the song before it (however soon after a keystroke it came).
function setSource(source) {
  editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: source },
    annotations: isolateHistory.of('full') });
}

// A song from its source: built, then played from the start.
async function openSource(source, songName) {
  const result = await tools.ask('compile', { source });
  state.userEdited = false;
  newSongEntry(source, (result.names && result.names.song) || songName);
  setSource(source);
  if (!result.module) {
    setStatus(`${songName}: ${result.errors[0].text}`, 'bad');
    return false;
  }
  await loadModule(result.module, result.names.channels, result.names.song || songName);
  keepSong(source);
  setBaseline({ source }, 'it was opened');
  return true;
}

async function openModule(bytes, fileName) {
  const songName = fileName.replace(/\.[^.]*$/, '');
  const info = await tools.ask('info', { module: bytes });  // throws with the loader's message
  const source = await tools.ask('decompile', { module: bytes, name: songName });
  state.userEdited = false;
  newSongEntry(source, songName);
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
  patternView.follow = true;  // the grid follows again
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
  showLoop();
  player.ask('loop', { region: state.loopOn ? region : null });
}

// The Loop button says whether it is on and, when it is, which bars.
function showLoop() {
  const button = $('loop');
  button.setAttribute('aria-pressed', String(state.loopOn));
  let text = 'Loop off';
  if (state.loopOn && state.info) {
    const first = barOfRow(state.loop.start) + 1;
    const last = barOfRow(Math.max(state.loop.start, state.loop.end - 1)) + 1;
    text = first === last ? `Loop on · bar ${first}` : `Loop on · bars ${first}–${last}`;
  }
  $('loop-text').textContent = text;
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
  const { g, w, h } = context2d(canvas);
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
// The meters' scale: -48 dB at the left, 0 dB at the right.
const METER_FLOOR = -48;
const meterPercent = (db) => Math.max(0, Math.min(100, ((db - METER_FLOOR) / -METER_FLOOR) * 100));
const HOLD_MS = 1500;

function drawScale() {
  const scale = document.querySelector('#channels-head .scale');
  scale.textContent = '';
  scale.title = 'dB';
  for (const db of [-48, -36, -24, -12, 0]) {
    const mark = document.createElement('span');
    mark.style.left = `${meterPercent(db)}%`;
    mark.textContent = String(db);
    scale.appendChild(mark);
  }
}

function renderChannels() {
  const list = $('channels');
  list.textContent = '';
  const info = state.info;
  $('channel-count').textContent = `(${info.channels})`;
  state.holds = [];
  for (let c = 0; c < info.channels; ++c) {
    const row = document.createElement('div');
    row.className = 'channel';
    row.dataset.channel = c;
    row.classList.toggle('selected', c === state.selected);
    row.onclick = (event) => { if (!event.target.closest('button')) selectChannel(c, 'list'); };
    const number = document.createElement('span');
    number.className = 'number';
    number.textContent = c;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = state.names[c] || '';
    name.title = state.names[c] || '';
    const kind = document.createElement('span');
    kind.className = 'kind';
    kind.textContent = info.kinds[c] || 'empty';
    const meter = document.createElement('span');
    meter.className = 'meter';
    const fill = document.createElement('span');
    fill.className = 'fill';
    const peak = document.createElement('span');
    peak.className = 'peak';
    meter.append(fill, peak);
    const mute = document.createElement('button');
    mute.textContent = 'M';
    mute.title = 'mute: renders, sends nothing on';
    mute.className = 'mute';
    mute.setAttribute('aria-label', `mute ${state.names[c] || `channel ${c}`}`);
    mute.onclick = () => toggle('mute', state.mutes, c, mute);
    const solo = document.createElement('button');
    solo.textContent = 'S';
    solo.className = 'solo';
    solo.title = 'solo: mutes every other generator';
    solo.setAttribute('aria-label', `solo ${state.names[c] || `channel ${c}`}`);
    solo.disabled = !info.generators[c];
    solo.onclick = () => toggle('solo', state.solos, c, solo);
    for (const [button, on] of [[mute, state.mutes.has(c)], [solo, state.solos.has(c)]]) {
      button.classList.toggle('on', on);
      button.setAttribute('aria-pressed', String(on));
    }
    row.append(number, name, kind, meter, mute, solo);
    list.appendChild(row);
  }
}

async function toggle(type, set, channel, button) {
  const on = !set.has(channel);
  if (on) set.add(channel); else set.delete(channel);
  button.classList.toggle('on', on);
  button.setAttribute('aria-pressed', String(on));
  await player.ask(type, { channel, on });
}

// A channel selected in the list (or by a click on its node in the graph):
// marked in both, and brought into view in the other.
function selectChannel(channel, from) {
  state.selected = channel;
  for (const row of $('channels').children) row.classList.toggle('selected', Number(row.dataset.channel) === channel);
  const row = $('channels').querySelector(`.channel[data-channel="${channel}"]`);
  if (row && from !== 'list') row.scrollIntoView({ block: 'nearest' });
  graphView.select(channel, { reveal: from !== 'graph' });
  patternView.selected = channel;
  if (from !== 'pattern') patternView.reveal(channel);
}

// The level of the row playing, and the highest of the last 1.5 s held
// (then falling 24 dB a second); a held peak at 0 dB or over turns red.
function holdPeak(hold, db, now) {
  if (db >= hold.db) {
    hold.db = db;
    hold.at = now;
  } else if (now - hold.at > HOLD_MS) {
    hold.db = Math.max(db, hold.db - (24 * (now - (hold.last || now))) / 1000);
  }
  hold.last = now;
  return hold.db;
}

function drawMeters() {
  const rows = $('channels').children;
  const now = performance.now();
  for (let c = 0; c < rows.length; ++c) {
    const v = state.levels[c] || 0;
    const db = v > 0 ? 20 * Math.log10(v) : -120;
    const meter = rows[c].children[3];
    meter.firstChild.style.width = `${meterPercent(db)}%`;
    const hold = state.holds[c] || (state.holds[c] = { db: -120, at: 0 });
    const held = holdPeak(hold, db, now);
    const peak = meter.lastChild;
    peak.style.display = held > METER_FLOOR ? 'block' : 'none';
    peak.style.left = `calc(${meterPercent(held)}% - 2px)`;
    peak.classList.toggle('over', held >= 0);
    meter.title = held > -120 ? `peak ${held.toFixed(1)} dB` : '';
    state.levels[c] = v * 0.92;
  }
}

// --- the master: scope, spectrum and meter --------------------------------
// A canvas drawn at the screen's pixels, its context in CSS pixels.
function context2d(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { g, w, h };
}

const scopeData = [new Float32Array(2048), new Float32Array(2048)];
// The last samples played, left and right, from a rising zero crossing of
// the left so that a steady tone stands still.
function drawScope() {
  const { g, w, h } = context2d($('scope'));
  g.fillStyle = '#111419';
  g.fillRect(0, 0, w, h);
  g.fillStyle = '#262c35';
  g.fillRect(0, Math.round(h / 2), w, 1);
  if (!audio) return;
  audio.scopes.forEach((a, side) => a.getFloatTimeDomainData(scopeData[side]));
  const [l, r] = scopeData;
  const span = 1024;
  let from = 0;
  for (let k = 1; k < l.length - span; ++k) if (l[k - 1] < 0 && l[k] >= 0) { from = k; break; }
  for (const [data, colour] of [[r, 'rgba(240, 160, 90, 0.8)'], [l, 'rgba(95, 220, 190, 0.9)']]) {
    g.strokeStyle = colour;
    g.lineWidth = 1.2;
    g.beginPath();
    for (let k = 0; k < span; ++k) {
      const x = (k / (span - 1)) * w;
      const y = h / 2 - Math.max(-1, Math.min(1, data[from + k])) * (h / 2 - 2);
      if (k === 0) g.moveTo(x, y); else g.lineTo(x, y);
    }
    g.stroke();
  }
  g.fillStyle = '#8a93a0';
  g.font = '9px ui-monospace, monospace';
  g.fillText('L', 4, 10);
  g.fillStyle = 'rgba(240, 160, 90, 0.9)';
  g.fillText('R', 12, 10);
}

let spectrumData = null;
// The spectrum of what plays, on a log scale of 30 Hz to 20 kHz and of
// -90 to 0 dB.
function drawSpectrum() {
  const { g, w, h } = context2d($('spectrum'));
  g.fillStyle = '#111419';
  g.fillRect(0, 0, w, h);
  const low = Math.log(30);
  const high = Math.log(20000);
  const xOf = (f) => ((Math.log(f) - low) / (high - low)) * w;
  const yOf = (db) => Math.max(0, Math.min(h, (-db / 90) * h));
  g.font = '9px ui-monospace, monospace';
  for (const [f, label] of [[100, '100'], [1000, '1k'], [10000, '10k']]) {
    g.fillStyle = '#262c35';
    g.fillRect(Math.round(xOf(f)), 0, 1, h);
    g.fillStyle = '#6b7380';
    g.fillText(label, xOf(f) + 2, h - 3);
  }
  for (const db of [-30, -60]) {
    g.fillStyle = '#262c35';
    g.fillRect(0, Math.round(yOf(db)), w, 1);
    g.fillStyle = '#6b7380';
    g.fillText(`${db}`, 2, yOf(db) - 2);
  }
  if (!audio) return;
  const analyser = audio.spectrum;
  if (!spectrumData) spectrumData = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(spectrumData);
  const binHz = RATE / analyser.fftSize;
  g.beginPath();
  g.moveTo(0, h);
  // One point per pixel column: the loudest bin in it.
  let bin = 1;
  for (let x = 0; x <= w; ++x) {
    const f = Math.exp(low + ((x + 1) / w) * (high - low));
    let top = -Infinity;
    for (; bin < spectrumData.length && bin * binHz <= f; ++bin) top = Math.max(top, spectrumData[bin]);
    if (top === -Infinity) top = spectrumData[Math.min(spectrumData.length - 1, Math.round(f / binHz))];
    g.lineTo(x, yOf(Number.isFinite(top) ? top : -200));
  }
  g.lineTo(w, h);
  g.closePath();
  g.fillStyle = 'rgba(95, 179, 161, 0.35)';
  g.fill();
  g.strokeStyle = '#5fb3a1';
  g.lineWidth = 1;
  g.stroke();
}

// Left and right: the highest sample the worklet played lately, the peak
// held, and CLIP for a sample at full scale or over in the last 2 s.
function drawMasterMeter() {
  const { g, w, h } = context2d($('master-meter'));
  g.fillStyle = '#111419';
  g.fillRect(0, 0, w, h);
  const now = performance.now();
  const top = 11;
  const yOf = (db) => top + (1 - meterPercent(db) / 100) * (h - top - 2);
  const bar = (w - 14) / 2;
  for (let side = 0; side < 2; ++side) {
    const v = state.master.peaks[side];
    const db = v > 0 ? 20 * Math.log10(v) : -120;
    const held = holdPeak(state.master.holds[side], db, now);
    const x = 1 + side * (bar + 1);
    const y = yOf(db);
    const gradient = g.createLinearGradient(0, yOf(0), 0, yOf(METER_FLOOR));
    gradient.addColorStop(0, '#e55');
    gradient.addColorStop(0.125, '#cc4');
    gradient.addColorStop(0.25, '#3c8');
    gradient.addColorStop(1, '#3c8');
    g.fillStyle = gradient;
    g.fillRect(x, y, bar, h - 2 - y);
    if (held > METER_FLOOR) {
      g.fillStyle = held >= 0 ? '#e06c6c' : '#e8eef5';
      g.fillRect(x, yOf(held) - 1, bar, 2);
    }
    state.master.peaks[side] = v * 0.9;
  }
  g.font = '8px ui-monospace, monospace';
  g.fillStyle = '#6b7380';
  for (const db of [0, -12, -24, -48]) g.fillText(String(-db), w - 12, yOf(db) + 3);
  const clipped = now - state.master.clipped < 2000;
  g.fillStyle = clipped ? '#e06c6c' : '#2a3038';
  g.fillRect(1, 0, w - 14, 9);
  g.fillStyle = clipped ? '#111' : '#555d68';
  g.fillText('CLIP', 2, 7);
}

// --- the pattern grid ------------------------------------------------------
const patternView = new PatternView($('pattern'), {
  onSeek: (row) => seekRow(row),
  onSelect: (channel) => selectChannel(channel, 'pattern'),
});
let patternOf = null;  // the module the grid shows
let patternTicket = 0;
async function loadPattern() {
  const module = state.module;
  if (!module || module === patternOf) return;
  const ticket = ++patternTicket;
  const text = await tools.ask('decompile', { module, name: state.name });
  if (ticket !== patternTicket) return;
  patternOf = module;
  patternView.setSong(parsePattern(text), state.names, state.info.rows, Array.from(state.info.bars));
}

function showView(pattern) {
  $('tab-source').setAttribute('aria-selected', String(!pattern));
  $('tab-pattern').setAttribute('aria-selected', String(pattern));
  $('editor').hidden = pattern;
  $('pattern').hidden = !pattern;
  $('follow-label').hidden = !pattern;
  if (pattern) {
    loadPattern().catch((e) => setStatus(`the pattern grid: ${e.message}`, 'bad'));
    $('pattern').focus();
  } else {
    editor.focus();
  }
}
$('tab-source').onclick = () => showView(false);
$('tab-pattern').onclick = () => showView(true);
$('follow').onchange = () => { patternView.follow = $('follow').checked; };

// --- the graph ----------------------------------------------------------------
let vizPromise = null;
let graphTicket = 0;
const graphView = new GraphView($('graph'), { onSelect: (channel) => selectChannel(channel, 'graph') });
// Its nodes named as the editor's source names the channels.
async function drawGraph(module) {
  const ticket = ++graphTicket;
  const dot = await tools.ask('graph', { module, name: state.name, names: state.names });
  const box = $('graph');
  if (dot === null) {
    box.textContent = 'This build of the engine draws no graph.';
    return;
  }
  if (!vizPromise) vizPromise = import('@viz-js/viz').then((viz) => viz.instance());
  const viz = await vizPromise;
  if (ticket !== graphTicket) return;
  graphView.show(viz.renderSVGElement(dot));
}

function foldGraph(folded) {
  $('graph-toggle').setAttribute('aria-expanded', String(!folded));
  $('graph').hidden = folded;
  $('graph-panel').classList.toggle('folded', folded);
  try { localStorage.setItem('zef-studio-graph-folded', folded ? '1' : ''); } catch { /* not kept */ }
}
$('graph-toggle').onclick = () => foldGraph(!$('graph').hidden);
try { if (localStorage.getItem('zef-studio-graph-folded')) foldGraph(true); } catch { /* shown */ }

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
  $('share-copy').textContent = 'Copy';
  if (!$('share-box').open) $('share-box').showModal();
  $('share-link').focus();
  $('share-link').select();
  setBaseline({ source: editor.state.doc.toString() }, 'it was shared');
  setStatus('share link ready', 'good');
  return link;
}

async function copyShareLink() {
  const input = $('share-link');
  try {
    await navigator.clipboard.writeText(input.value);
  } catch {
    input.select();
    if (!document.execCommand('copy')) {
      setStatus('the browser refused to copy: the link is selected, copy it with Ctrl+C', 'bad');
      return;
    }
  }
  $('share-copy').textContent = 'Copied';
  setStatus('share link copied', 'good');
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

// --- the last songs, kept in this browser ---------------------------------------
// The last eight songs opened or edited, newest first, each with its text as
// it was last typed (built or not): {id, name, source, time}.
const RECENT_KEY = 'zef-studio-recent';
const RECENT_COUNT = 8;

function readRecent() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
    return Array.isArray(list) ? list.filter((e) => e && typeof e.id === 'string' && typeof e.source === 'string') : [];
  } catch {
    return [];
  }
}

function writeRecent(list) {
  // Over the browser's quota: fewer songs rather than none.
  for (let n = Math.min(list.length, RECENT_COUNT); n >= 0; --n) {
    try {
      localStorage.setItem(RECENT_KEY, JSON.stringify(list.slice(0, n)));
      return;
    } catch { /* one fewer */ }
  }
}

// The editor's text into the song's entry, which goes to the front; another
// entry with the same text is the same song.
function keepSong(source = editor.state.doc.toString()) {
  clearTimeout(keepTimer);
  if (!state.songId) return;
  const list = readRecent().filter((e) => e.id !== state.songId && e.source !== source);
  list.unshift({ id: state.songId, name: state.keptName || state.name, source, time: Date.now() });
  writeRecent(list);
  listRecent();
}

// A song opened: its own entry (the one with its text, if any), so that
// the song open before keeps its own.
function newSongEntry(source, name) {
  const same = readRecent().find((e) => e.source === source);
  state.songId = same ? same.id : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  state.keptName = name || state.name;  // the song playing keeps its name until this one builds
  keepSong(source);
  $('restore').hidden = true;
}

let keepTimer = 0;
function keepSoon() {
  clearTimeout(keepTimer);
  keepTimer = setTimeout(() => keepSong(), 400);
}

function whenKept(time) {
  const date = new Date(time);
  const today = new Date().toDateString() === date.toDateString();
  return today ? date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
    : date.toLocaleString([], { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function listRecent() {
  const menu = $('recent');
  while (menu.options.length > 1) menu.remove(1);
  for (const entry of readRecent()) {
    if (entry.id === state.songId) continue;
    const option = document.createElement('option');
    option.value = entry.id;
    option.textContent = `${entry.name} · ${whenKept(entry.time)}`;
    menu.appendChild(option);
  }
  menu.disabled = menu.options.length === 1;
}

async function openRecent(id) {
  const entry = readRecent().find((e) => e.id === id);
  if (!entry) return false;
  await openSource(entry.source, entry.name);
  stop();
  setStatus(`${entry.name}: reopened as it was kept at ${whenKept(entry.time)}`, 'good');
  return true;
}

// After a reload or a closed tab: the song the page had last, if it is not
// the one that opened now.
function offerLastSong(last) {
  if (!last || last.source === editor.state.doc.toString()) return;
  const button = $('restore');
  button.textContent = `Reopen “${last.name}” (${whenKept(last.time)})`;
  button.title = 'the song this page had last, as it was last typed';
  button.onclick = () => openRecent(last.id).catch((e) => setStatus(e.message, 'bad'));
  button.hidden = false;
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
$('recent').onchange = () => {
  const id = $('recent').value;
  $('recent').value = '';
  if (id) openRecent(id).catch((e) => setStatus(`the song could not be reopened: ${e.message}`, 'bad'));
};
// Whatever was typed last is kept when the tab closes.
window.addEventListener('pagehide', () => keepSong());
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') keepSong(); });
$('undo').onclick = () => { undo(editor); editor.focus(); };
$('redo').onclick = () => { redo(editor); editor.focus(); };
$('compare').onclick = () => compare().catch((e) => setStatus(`compare: ${e.message}`, 'bad'));
document.addEventListener('dragover', (event) => { event.preventDefault(); document.body.classList.add('dropping'); });
document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dropping');
  const file = event.dataTransfer.files[0];
  if (file) openFile(file);
});
// Keys for the transport outside the editor (and Ctrl+Enter inside it);
// a focused button, menu or field keeps its own keys.
function ownsKeys(target, key) {
  if (editor.hasFocus || document.querySelector('dialog[open]')) return true;
  const field = target && target.closest && target.closest('input, select, textarea, button');
  if (!field) return false;
  return field.tagName !== 'BUTTON' || key === ' ' || key === 'Enter';
}
document.addEventListener('keydown', (event) => {
  if (event.defaultPrevented) return;
  const plain = !event.ctrlKey && !event.metaKey && !event.altKey;
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !document.querySelector('dialog[open]')) {
    event.preventDefault();
    $('play').click();
    return;
  }
  if (!plain || ownsKeys(event.target, event.key)) return;
  if (event.code === 'Space') {
    event.preventDefault();
    $('play').click();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    stop();
  } else if (event.key === 'l' || event.key === 'L') {
    event.preventDefault();
    $('loop').click();
  } else if (event.key === 'p' || event.key === 'P') {
    event.preventDefault();
    showView($('pattern').hidden);
  } else if (event.key === '?') {
    event.preventDefault();
    $('keys-box').showModal();
  }
});
$('keys').onclick = () => $('keys-box').showModal();
$('share-copy').onclick = () => copyShareLink();
$('graph-zoom-in').onclick = () => graphView.zoom(1.25);
$('graph-zoom-out').onclick = () => graphView.zoom(0.8);
$('graph-fit').onclick = () => graphView.fit();
// The timeline from the keyboard: a bar back or on, with Shift a beat.
canvas.addEventListener('keydown', (event) => {
  if (!state.info || event.ctrlKey || event.metaKey || event.altKey) return;
  const row = rowOfFrame(state.frame);
  let to = null;
  if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
    const forward = event.key === 'ArrowRight';
    if (event.shiftKey) {
      to = row + (forward ? 1 : -1) * (state.info.rowsPerBeat[row] || 4);
    } else {
      const bar = barOfRow(row);
      const bars = state.info.bars;
      to = forward ? (bars[bar + 1] ?? state.info.rows) : (row > bars[bar] ? bars[bar] : bars[Math.max(0, bar - 1)]);
    }
  } else if (event.key === 'Home') {
    to = 0;
  } else if (event.key === 'End') {
    to = state.info.bars[state.info.bars.length - 1];
  }
  if (to === null) return;
  event.preventDefault();
  seekRow(Math.max(0, Math.min(state.info.rows - 1, to)));
});
// The channel list from the keyboard: up and down select, M mutes, S solos.
$('channels').tabIndex = 0;
$('channels').addEventListener('keydown', (event) => {
  if (!state.info || event.ctrlKey || event.metaKey || event.altKey || event.target !== $('channels')) return;
  const n = state.info.channels;
  const c = state.selected;
  const row = () => $('channels').querySelector(`.channel[data-channel="${state.selected}"]`);
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    selectChannel(c < 0 ? 0 : Math.max(0, Math.min(n - 1, c + (event.key === 'ArrowDown' ? 1 : -1))), 'keys');
  } else if ((event.key === 'm' || event.key === 'M') && c >= 0) {
    event.preventDefault();
    row().querySelector('.mute').click();
  } else if ((event.key === 's' || event.key === 'S') && c >= 0) {
    event.preventDefault();
    const solo = row().querySelector('.solo');
    if (!solo.disabled) solo.click();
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
  if (!$('pattern').hidden && state.info) {
    patternView.draw(rowOfFrame(state.frame));
    if ($('follow').checked !== patternView.follow) $('follow').checked = patternView.follow;
  }
  drawScope();
  drawSpectrum();
  drawMasterMeter();
  requestAnimationFrame(frameLoop);
}

async function start() {
  drawScale();
  startAudio();
  listExamples();
  const last = readRecent()[0];
  listRecent();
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
  offerLastSong(last);
}

// For the page's tests and for the console.
window.studio = {
  ready: start(),
  state,
  editor,
  share,
  compare,
  openExample,
  openRecent,
  seekRow,
  showView,
  pattern: () => patternView,
  patternWords: (cell) => cellWords(cell),
  recent: readRecent,
  keepSong,
  // What the master's meter and scopes have now: the worklet's latest
  // peaks, the scope's largest sample and the spectrum's loudest bin (dB).
  master: () => {
    if (!audio) return null;
    const data = new Float32Array(audio.scopes[0].fftSize);
    audio.scopes[0].getFloatTimeDomainData(data);
    const bins = new Float32Array(audio.spectrum.frequencyBinCount);
    audio.spectrum.getFloatFrequencyData(bins);
    return { peaks: [...state.master.peaks], scope: data.reduce((m, v) => Math.max(m, Math.abs(v)), 0),
      spectrum: bins.reduce((m, v) => Math.max(m, v), -Infinity) };
  },
  selectChannel: (c) => selectChannel(c, 'list'),
  graphView: () => graphView,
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
