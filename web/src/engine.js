// The engine's C interface (include/zef/zef.h) in JavaScript: strings and
// byte arrays in and out of the WebAssembly memory, every pointer freed.
import createModule from 'zef-wasm';

const ERROR_SIZE = 4096;
const MAX_SOURCE_BYTES = 64 * 1024 * 1024;  // as `zef build` takes

export async function loadEngine() {
  return new Engine(await createModule());
}

export class Engine {
  constructor(m) {
    this.m = m;
    this.version = m.UTF8ToString(m._zef_version());
  }

  // Copies bytes into the engine's memory; the caller frees the pointer.
  bytesIn(bytes) {
    const p = this.m._malloc(Math.max(1, bytes.length));
    this.m.HEAPU8.set(bytes, p);
    return p;
  }

  textIn(text) {
    const size = this.m.lengthBytesUTF8(text);
    const p = this.m._malloc(size + 1);
    this.m.stringToUTF8(text, p, size + 1);
    return [p, size];
  }

  // A string the engine allocated, read and freed; null for NULL.
  takeText(p) {
    if (p === 0) return null;
    const text = this.m.UTF8ToString(p);
    this.m._zef_free(p);
    return text;
  }

  withError(f) {
    const error = this.m._malloc(ERROR_SIZE);
    this.m.HEAPU8[error] = 0;
    try {
      const result = f(error, ERROR_SIZE);
      return [result, this.m.UTF8ToString(error)];
    } finally {
      this.m._free(error);
    }
  }

  // Song source to a module: {module} or {errors: [{line, column, message, text}]}.
  compile(source) {
    const m = this.m;
    // The tool's bound on a source, before it is copied in.
    if (m.lengthBytesUTF8(source) > MAX_SOURCE_BYTES) {
      const message = `the source is longer than the ${MAX_SOURCE_BYTES / 1048576} MiB a song source may have`;
      return { module: null, errors: [{ line: 1, column: 1, message, text: `1:1: error: ${message}` }] };
    }
    const [src, size] = this.textIn(source);
    const out = m._malloc(8);
    try {
      const [count, text] = this.withError((error, errorSize) =>
        m._zef_compile(src, size, out, out + 4, error, errorSize));
      if (count === 0) {
        const p = m.HEAPU32[out >> 2];
        const n = m.HEAPU32[(out + 4) >> 2];
        const module = m.HEAPU8.slice(p, p + n);
        m._zef_free(p);
        return { module, errors: [] };
      }
      return { module: null, errors: parseErrors(text) };
    } finally {
      m._free(src);
      m._free(out);
    }
  }

  // {channels: [names], song} of a source that compiles, or null.
  names(source) {
    const [src, size] = this.textIn(source);
    try {
      const text = this.takeText(this.m._zef_source_names(src, size));
      if (text === null) return null;
      const lines = text.split('\n');
      lines.pop();
      const song = lines.pop();
      return { channels: lines, song };
    } finally {
      this.m._free(src);
    }
  }

  // A MIDI file as song source, into the template source (or the default
  // one when it is empty): {source, report}; throws with the reader's message.
  importMidi(bytes, template) {
    const data = this.bytesIn(bytes);
    const [tpl, tplSize] = this.textIn(template || '');
    const out = this.m._malloc(4);
    try {
      const [p, error] = this.withError((e, n) =>
        this.m._zef_import_midi(data, bytes.length, tpl, tplSize, out, e, n));
      const source = this.takeText(p);
      if (source === null) throw new Error(error);
      return { source, report: this.takeText(this.m.HEAPU32[out >> 2]) || '' };
    } finally {
      this.m._free(data);
      this.m._free(tpl);
      this.m._free(out);
    }
  }

  // A module back to source; throws with the loader's message.
  decompile(bytes, songName) {
    const data = this.bytesIn(bytes);
    const [name] = this.textIn(songName);
    try {
      const [p, error] = this.withError((e, n) => this.m._zef_decompile(data, bytes.length, name, e, n));
      const text = this.takeText(p);
      if (text === null) throw new Error(error);
      return text;
    } finally {
      this.m._free(data);
      this.m._free(name);
    }
  }

  // The channel graph in DOT, as `zef graph` writes it, its nodes named by
  // `names` (the channels' names in order, as the source gives them; none:
  // by device type only); null when the engine has no such function.
  graphDot(bytes, name, names = null) {
    const m = this.m;
    const named = names && names.length > 0 && m._zef_graph_dot_named;
    if (!named && !m._zef_graph_dot) return null;
    const data = this.bytesIn(bytes);
    const [n] = this.textIn(name);
    const [list] = named ? this.textIn(names.map((c) => String(c).replace(/\n/g, ' ')).join('\n') + '\n') : [0];
    try {
      const [p, error] = this.withError((e, size) => (named
        ? m._zef_graph_dot_named(data, bytes.length, n, list, e, size)
        : m._zef_graph_dot(data, bytes.length, n, e, size)));
      const text = this.takeText(p);
      if (text === null) throw new Error(error);
      return text;
    } finally {
      m._free(data);
      m._free(n);
      if (list) m._free(list);
    }
  }

  // zef diff of two modules as its JSON report (names: the channel names of
  // their sources, or null); throws with the loader's message.
  diff(a, namesA, b, namesB) {
    const m = this.m;
    const pa = this.bytesIn(a);
    const pb = this.bytesIn(b);
    const [na] = namesA ? this.textIn(namesA.join('\n') + '\n\n') : [0];
    const [nb] = namesB ? this.textIn(namesB.join('\n') + '\n\n') : [0];
    const differs = m._malloc(4);
    try {
      const [p, error] = this.withError((e, n) => m._zef_diff(pa, a.length, na, pb, b.length, nb, 1, differs, e, n));
      const text = this.takeText(p);
      if (text === null) throw new Error(error);
      return JSON.parse(text);
    } finally {
      for (const q of [pa, pb, na, nb, differs]) if (q) m._free(q);
    }
  }

  // Opens a module; throws with the loader's message.
  open(bytes) {
    const data = this.bytesIn(bytes);
    try {
      const [p, error] = this.withError((e, n) => this.m._zef_song_open(data, bytes.length, e, n));
      if (p === 0) throw new Error(error);
      return new Song(this, p);
    } finally {
      this.m._free(data);
    }
  }

  wavHeader(frames) {
    const p = this.m._malloc(44);
    try {
      if (this.m._zef_wav_header_s16(BigInt(frames), p, 44) !== 44) throw new Error('the song is too long for a WAV file');
      return this.m.HEAPU8.slice(p, p + 44);
    } finally {
      this.m._free(p);
    }
  }
}

// "LINE:COLUMN: error: TEXT" lines.
export function parseErrors(text) {
  const errors = [];
  for (const line of text.split('\n')) {
    const match = /^(\d+):(\d+): error: (.*)$/.exec(line);
    if (match) errors.push({ line: +match[1], column: +match[2], message: match[3], text: line });
    else if (line.trim() !== '') errors.push({ line: 1, column: 1, message: line, text: line });
  }
  return errors;
}

export class Song {
  constructor(engine, p) {
    this.e = engine;
    this.m = engine.m;
    this.p = p;
    this.buffer = 0;
    this.bufferFrames = 0;
    this.levelBuffer = 0;
  }

  close() {
    this.m._zef_song_close(this.p);
    this.m._free(this.buffer);
    this.m._free(this.levelBuffer);
    this.p = 0;
  }

  channels() { return this.m._zef_song_channels(this.p); }
  rows() { return this.m._zef_song_rows(this.p); }
  frames() { return Number(this.m._zef_song_frames(this.p)); }
  row() { return this.m._zef_song_row(this.p); }
  frame() { return Number(this.m._zef_song_frame(this.p)); }
  rowFrame(row) { return Number(this.m._zef_song_row_frame(this.p, row)); }
  seekRow(row) { return this.m._zef_song_seek_row(this.p, row) === 0; }
  setMuted(channel, on) { return this.m._zef_song_set_muted(this.p, channel, on ? 1 : 0) === 0; }
  setSoloed(channel, on) { return this.m._zef_song_set_soloed(this.p, channel, on ? 1 : 0) === 0; }
  muted(channel) { return this.m._zef_song_muted(this.p, channel) === 1; }
  kind(channel) {
    const p = this.m._zef_song_channel_kind(this.p, channel);
    return p === 0 ? null : this.m.UTF8ToString(p);
  }
  isGenerator(channel) { return this.m._zef_song_channel_is_generator(this.p, channel) === 1; }

  // Every row's first frame (rows + 1 of them, the last the song's end) and
  // rows per beat, in one walk of the song's tempo.
  rowFacts() {
    const rows = this.rows();
    const frames = this.m._malloc(8 * (rows + 1));
    const perBeat = this.m._malloc(Math.max(1, rows));
    try {
      this.m._zef_song_row_facts(this.p, frames, perBeat);
      return {
        rowFrames: new Float64Array(this.m.HEAPU8.buffer, frames, rows + 1).slice(),
        rowsPerBeat: this.m.HEAPU8.slice(perBeat, perBeat + rows),
      };
    } finally {
      this.m._free(frames);
      this.m._free(perBeat);
    }
  }

  tempo(row) {
    const out = this.m._malloc(8);
    try {
      if (this.m._zef_song_tempo(this.p, row, out, out + 4) !== 0) return null;
      return { bpm: this.m.HEAP32[out >> 2], rowsPerBeat: this.m.HEAP32[(out + 4) >> 2] };
    } finally {
      this.m._free(out);
    }
  }

  ensureBuffer(frames, bytesPerFrame) {
    const bytes = frames * bytesPerFrame;
    if (this.bufferFrames * 8 < bytes) {
      this.m._free(this.buffer);
      this.buffer = this.m._malloc(bytes);
      this.bufferFrames = Math.ceil(bytes / 8);
    }
    return this.buffer;
  }

  // The next frames as interleaved floats (a copy); fewer only at the end.
  renderF32(frames) {
    const p = this.ensureBuffer(frames, 8);
    const got = this.m._zef_song_render_f32(this.p, p, frames);
    return this.m.HEAPF32.slice(p >> 2, (p >> 2) + 2 * got);
  }

  // The next frames as interleaved 16-bit samples written into `into` at
  // sample `at`; returns the frames written.
  renderS16Into(into, at, frames) {
    const p = this.ensureBuffer(frames, 4);
    const got = this.m._zef_song_render_s16(this.p, p, frames);
    into.set(this.m.HEAP16.subarray(p >> 1, (p >> 1) + 2 * got), at);
    return got;
  }

  levels() {
    const n = this.channels();
    if (!this.levelBuffer) this.levelBuffer = this.m._malloc(4 * n);
    const got = this.m._zef_song_levels(this.p, this.levelBuffer, n);
    return Array.from(this.m.HEAPF32.subarray(this.levelBuffer >> 2, (this.levelBuffer >> 2) + got));
  }

  // An edited module as a song that can take over from this one (see
  // zef_song_successor); throws with the loader's message.
  successor(bytes) {
    const data = this.e.bytesIn(bytes);
    try {
      const [p, error] = this.e.withError((e, n) => this.m._zef_song_successor(this.p, data, bytes.length, e, n));
      if (p === 0) throw new Error(error);
      return new Song(this.e, p);
    } finally {
      this.m._free(data);
    }
  }

  firstChangedRow() { return this.m._zef_song_first_changed_row(this.p); }
  snapshotInterval() { return this.m._zef_song_snapshot_interval(this.p); }
  // For a successor: the row at which its state met the old song's again
  // (it goes on from the old song's states from there), or -1.
  convergedRow() { return this.m._zef_song_converged_row(this.p); }

  // Switches to another module at the present frame; throws with the
  // loader's message (the old song plays on).
  replace(bytes) {
    const data = this.e.bytesIn(bytes);
    try {
      const [status, error] = this.e.withError((e, n) => this.m._zef_song_replace(this.p, data, bytes.length, e, n));
      if (status !== 0) throw new Error(error);
      if (this.levelBuffer) { this.m._free(this.levelBuffer); this.levelBuffer = 0; }
    } finally {
      this.m._free(data);
    }
  }
}

// A whole song as a 16-bit WAV, the standalone program's file byte for
// byte. `mutes` and `solos`: channel numbers.
export function renderWav(engine, module, { mutes = [], solos = [], onProgress } = {}) {
  const song = engine.open(module);
  try {
    for (const ch of mutes) song.setMuted(ch, true);
    for (const ch of solos) song.setSoloed(ch, true);
    const frames = song.frames();
    const header = engine.wavHeader(frames);
    const wav = new Uint8Array(44 + 4 * frames);
    wav.set(header, 0);
    // The samples are little-endian in the file, as they are in memory here.
    const samples = new Int16Array(wav.buffer, 44, 2 * frames);
    const piece = 44100;
    for (let at = 0; at < frames;) {
      const got = song.renderS16Into(samples, 2 * at, Math.min(piece, frames - at));
      if (got === 0) break;
      at += got;
      if (onProgress) onProgress(at / frames);
    }
    return wav;
  } finally {
    song.close();
  }
}
