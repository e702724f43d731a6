// The engine off the main thread. One script, two uses: the player (renders
// ahead of playback into the audio worklet, takes edits, mutes and seeks)
// and the tools (compiles, WAV, waveform, decompiling, the graph), each in
// a Worker of its own so that nothing the tools do can make playback stutter.
import { loadEngine, renderWav, Song } from './engine.js';

const CHUNK = 2048;  // frames a message to the worklet carries
const AHEAD = 8;     // chunks rendered ahead of what plays (about 0.37 s)

const enginePromise = loadEngine();
let engine = null;

// --- the player ---------------------------------------------------------
// The engine's player (zef_player, include/zef/zef.h) holds the policy:
// loops that follow the song's length, and edits that a successor brings
// up to the play position, a slice of rows between chunks here, and that
// take over at the first frame of a row a little ahead, so that the sound
// never stops. `zef play` uses the same.
const SLICE = 32;     // rows of catching up between chunks (about 0.1 s of work)

class Player {
  constructor(e, module) {
    this.e = e;
    this.m = e.m;
    const song = e.open(module);
    this.p = this.m._zef_player_open(song.p);
    this.view = song;   // the song playing; the player owns it, the view its buffers
    this.buffer = 0;
    this.bufferFrames = 0;
    this.swaps = 0;
  }

  close() {
    this.dropView();
    this.m._zef_player_close(this.p);
    this.m._free(this.buffer);
    this.p = 0;
  }

  dropView() {
    this.m._free(this.view.buffer);
    this.m._free(this.view.levelBuffer);
    this.view.buffer = 0;
    this.view.levelBuffer = 0;
  }

  // The song playing now, for its position, levels and facts.
  song() {
    const p = this.m._zef_player_song(this.p);
    if (this.view.p !== p) {
      this.dropView();
      this.view = new Song(this.e, p);
    }
    return this.view;
  }

  // The next stretch of one song, as interleaved floats (a copy): fewer
  // frames than asked where the loop starts again or an edit takes over;
  // none at the end.
  renderF32(frames) {
    if (this.bufferFrames < frames) {
      this.m._free(this.buffer);
      this.buffer = this.m._malloc(8 * frames);
      this.bufferFrames = frames;
    }
    const got = this.m._zef_player_render_f32(this.p, this.buffer, frames);
    return this.m.HEAPF32.slice(this.buffer >> 2, (this.buffer >> 2) + 2 * got);
  }

  seekRow(row) { this.m._zef_player_seek_row(this.p, row); }
  setMuted(channel, on) { return this.m._zef_player_set_muted(this.p, channel, on ? 1 : 0) === 0; }
  setSoloed(channel, on) { return this.m._zef_player_set_soloed(this.p, channel, on ? 1 : 0) === 0; }
  setLoop(region) {
    if (region && region.end > region.start) this.m._zef_player_set_loop(this.p, 1, region.start, region.end, 0n);
    else this.m._zef_player_set_loop(this.p, 0, 0, -1, 0n);
  }

  // An edit: ready at once (0) or on its way (1); throws with the reason
  // it is refused (the song plays on).
  replace(module) {
    const data = this.e.bytesIn(module);
    try {
      const [status, error] = this.e.withError((e, n) => this.m._zef_player_replace(this.p, data, module.length, e, n));
      if (status < 0) throw new Error(error);
      return status;
    } finally {
      this.m._free(data);
    }
  }

  prepare(rows) { return this.m._zef_player_prepare(this.p, rows) === 1; }
  takeOver() { return this.m._zef_player_take_over(this.p) === 1; }
  finish() { return this.m._zef_player_finish(this.p) === 1; }

  // Whether an edit has taken over since the last call; then how it caught
  // up: from which row, in how many seeks, and where (if anywhere) it met
  // the old song again.
  tookOver() {
    const swaps = this.m._zef_player_swaps(this.p);
    if (swaps === this.swaps) return null;
    this.swaps = swaps;
    const out = this.m._malloc(8);
    try {
      this.m._zef_player_catch_up(this.p, out, out + 4);
      return { row: this.m._zef_player_swap_row(this.p),
        catchUp: { from: this.m.HEAP32[out >> 2], seeks: Math.max(0, this.m.HEAP32[(out + 4) >> 2]),
          converged: this.song().convergedRow() } };
    } finally {
      this.m._free(out);
    }
  }
}

let player = null;
let worklet = null;   // port to the audio worklet
let gen = 0;          // chunks of older generations are dropped unheard
let outstanding = 0;  // chunks sent and not yet played
let ended = false;
let pumping = false;
let levels = [];      // of the row playing, for the meters

function songInfo(s) {
  const channels = s.channels();
  const rows = s.rows();
  // The song's facts in one call: asked row by row, each row's frame and
  // tempo would walk the master track from row 0.
  const { rowFrames, rowsPerBeat } = s.rowFacts();
  for (let r = 0; r < rows; ++r) {
    rowsPerBeat[r] = Math.max(1, rowsPerBeat[r]);
  }
  const kinds = [];
  const generators = [];
  for (let c = 0; c < channels; ++c) {
    kinds.push(s.kind(c));
    generators.push(s.isGenerator(c));
  }
  return { channels, rows, frames: s.frames(), rowFrames, bars: songBars(s), rowsPerBeat, kinds, generators,
    tempo: s.tempo(0) };
}

// The first row of each bar, as the engine counts bars.
function songBars(s) {
  const m = s.m;
  const count = m._zef_song_bars(s.p, 0, 0);
  const out = m._malloc(4 * Math.max(count, 1));
  try {
    m._zef_song_bars(s.p, out, count);
    return Array.from(m.HEAP32.subarray(out >> 2, (out >> 2) + count));
  } finally {
    m._free(out);
  }
}

function noteTakeover() {
  const took = player.tookOver();
  if (took) self.postMessage({ type: 'took-over', ...took });
}

function pump() {
  pumping = false;
  if (!player || !worklet) return;
  const preparing = player.prepare(SLICE);
  let sent = 0;
  while (outstanding < AHEAD && !ended && sent < 4) {
    const samples = player.renderF32(CHUNK);
    noteTakeover();
    const got = samples.length >> 1;
    if (got === 0) {
      worklet.postMessage({ gen, end: true });
      ended = true;
      break;
    }
    const song = player.song();
    const frame = song.frame() - got;
    // The levels come a row at a time, with the row's first frames; the
    // chunks after them in the same row show the same.
    const fresh = song.levels();
    if (song.rowFrame(song.row()) >= frame) levels = fresh;
    worklet.postMessage({ gen, frame, samples, levels }, [samples.buffer]);
    ++outstanding;
    ++sent;
  }
  // At the end an edit still takes over, for the next play.
  if (ended && player.takeOver()) noteTakeover();
  if ((outstanding < AHEAD && !ended) || preparing) schedule();
}

function schedule() {
  if (!pumping) {
    pumping = true;
    setTimeout(pump, 0);
  }
}

function restart(newGen) {
  gen = newGen;
  outstanding = 0;
  ended = false;
  schedule();
}

const playerRequests = {
  port({ port }) {
    worklet = port;
    worklet.onmessage = (e) => {
      if (e.data.type === 'consumed' && e.data.gen === gen) {
        outstanding = Math.max(0, outstanding - 1);
        schedule();
      }
    };
  },
  load({ module, gen: newGen, row = 0, mutes = [], solos = [] }) {
    const next = new Player(engine, module);
    if (player) player.close();
    player = next;
    for (const c of mutes) player.setMuted(c, true);
    for (const c of solos) player.setSoloed(c, true);
    player.seekRow(row);
    restart(newGen);
    return songInfo(player.song());
  },
  // An edit: the new song takes over a little ahead of the row the song
  // has reached, in the state it has there, once it has caught up. While
  // paused (`now`), it takes over at once at the start of `now.row`, with
  // a new generation of chunks.
  replace({ module, now }) {
    player.replace(module);
    const s = engine.open(module);
    let info;
    try { info = songInfo(s); } finally { s.close(); }
    if (now) {
      player.seekRow(now.row);
      player.finish();
      player.tookOver();
      self.postMessage({ type: 'took-over', row: player.song().row() });
      restart(now.gen);
      return info;
    }
    ended = false;
    schedule();
    return info;
  },
  seek({ row, gen: newGen }) {
    player.seekRow(row);
    restart(newGen);
    return player.song().frame();
  },
  mute({ channel, on }) { return player.setMuted(channel, on); },
  solo({ channel, on }) { return player.setSoloed(channel, on); },
  loop({ region }) {
    player.setLoop(region);
    schedule();
    return true;
  },
};

// --- the tools ----------------------------------------------------------
const tools = {
  compile({ source }) {
    const result = engine.compile(source);
    if (result.module) result.names = engine.names(source);
    return result;
  },
  names({ source }) { return engine.names(source); },
  // Two sources (or a source and a module) compared as zef diff compares them.
  diff({ before, after }) {
    const build = (side) => {
      if (side.module) return { module: side.module, names: null };
      const result = engine.compile(side.source);
      if (!result.module) throw new Error(`line ${result.errors[0].line}: ${result.errors[0].message}`);
      const names = engine.names(side.source);
      return { module: result.module, names: names ? names.channels : null };
    };
    const a = build(before);
    const b = build(after);
    return engine.diff(a.module, a.names, b.module, b.names);
  },
  decompile({ module, name }) { return engine.decompile(module, name); },
  importMidi({ midi, template }) { return engine.importMidi(midi, template); },
  graph({ module, name, names }) { return engine.graphDot(module, name, names); },
  info({ module }) {
    const s = engine.open(module);
    try { return songInfo(s); } finally { s.close(); }
  },
  wav({ module, mutes, solos }) {
    const start = performance.now();
    const wav = renderWav(engine, module, { mutes, solos });
    const seconds = (performance.now() - start) / 1000;
    return { wav, seconds, frames: (wav.length - 44) / 4 };
  },
  // min and max of the mid signal for each of `columns` stretches of the song.
  // Sends what it has so far every few seconds of audio, so that the
  // picture grows while it renders.
  waveform({ module, columns, id }) {
    const s = engine.open(module);
    try {
      const frames = s.frames();
      const peaks = new Float32Array(2 * columns);
      const per = Math.max(1, frames / columns);
      let at = 0;
      for (;;) {
        const samples = s.renderF32(16384);
        const n = samples.length >> 1;
        for (let k = 0; k < n; ++k) {
          const c = Math.min(columns - 1, Math.floor((at + k) / per));
          const v = 0.5 * (samples[2 * k] + samples[2 * k + 1]);
          if (v < peaks[2 * c]) peaks[2 * c] = v;
          if (v > peaks[2 * c + 1]) peaks[2 * c + 1] = v;
        }
        at += n;
        if (n < 16384) break;
        if ((at / 16384) % 16 === 0) self.postMessage({ id, partial: peaks.slice() });
      }
      return peaks;
    } finally {
      s.close();
    }
  },
};

const handlers = { ...playerRequests, ...tools };

self.onmessage = async (event) => {
  const message = event.data;
  if (!engine) engine = await enginePromise;
  const handler = handlers[message.type];
  try {
    if (!handler) throw new Error(`unknown request '${message.type}'`);
    const result = handler(message);
    if (message.id !== undefined) {
      const transfer = [];
      if (result && result.wav) transfer.push(result.wav.buffer);
      self.postMessage({ id: message.id, result }, transfer);
    }
  } catch (error) {
    if (message.id !== undefined) self.postMessage({ id: message.id, error: String(error.message || error) });
  }
};
