// The engine off the main thread. One script, two uses: the player (renders
// ahead of playback into the audio worklet, takes edits, mutes and seeks)
// and the tools (compiles, WAV, waveform, decompiling, the graph), each in
// a Worker of its own so that nothing the tools do can make playback stutter.
import { loadEngine, renderWav } from './engine.js';

const CHUNK = 2048;  // frames a message to the worklet carries
const AHEAD = 8;     // chunks rendered ahead of what plays (about 0.37 s)

const enginePromise = loadEngine();
let engine = null;

// --- the player ---------------------------------------------------------
let song = null;
let worklet = null;   // port to the audio worklet
let gen = 0;          // chunks of older generations are dropped unheard
let outstanding = 0;  // chunks sent and not yet played
let ended = false;
let loop = null;      // {start, end} rows
let pumping = false;
let levels = [];      // of the row playing, for the meters
// An edit on its way in: the successor song catches up with the one that
// plays, a few rows at a time between chunks, and takes over at the first
// frame of a row. Nothing waits for it, so the sound never stops.
let pending = null;   // {song, at}: at, the row of the takeover once reached
const SLICE = 32;     // rows of catching up between chunks (about 0.1 s of work)
const LEAD = 2;       // rows ahead of the playing song's render at which to take over

function songInfo(s) {
  const channels = s.channels();
  const rows = s.rows();
  // The song's facts in one call: asked row by row, each row's frame and
  // tempo would walk the master track from row 0.
  const { rowFrames, rowsPerBeat } = s.rowFacts();
  const bars = [];
  let beats = 0;
  for (let r = 0; r < rows; ++r) {
    if (Math.abs(beats / 4 - Math.round(beats / 4)) < 1e-9) bars.push(r);
    rowsPerBeat[r] = Math.max(1, rowsPerBeat[r]);
    beats += 1 / rowsPerBeat[r];
  }
  const kinds = [];
  const generators = [];
  for (let c = 0; c < channels; ++c) {
    kinds.push(s.kind(c));
    generators.push(s.isGenerator(c));
  }
  return { channels, rows, frames: s.frames(), rowFrames, bars, rowsPerBeat, kinds, generators, tempo: s.tempo(0) };
}

// The successor, if any, takes over now: before a seek, or at its row.
function takeOver(quiet = false) {
  if (!pending) return;
  song.close();
  const done = pending;
  song = pending.song;
  pending = null;
  ended = false;
  if (!quiet) {
    // How it caught up: from which row, in how many seeks, and where (if
    // anywhere) it met the old song again.
    self.postMessage({ type: 'took-over', row: song.row(),
      catchUp: { from: done.from, seeks: done.seeks, converged: song.convergedRow() } });
  }
}

// One step of catching up: a slice of rows, or the row of the takeover
// fixed once the successor is ahead of the playing song. The first step
// goes to the successor's last snapshot that still holds (at a multiple of
// its interval, at or before its first changed row), which renders nothing.
// Once the successor's state has met the playing song's again, it holds
// that song's later states: a seek straight to the target starts from the
// latest of them and renders only the rows after it.
function catchUp() {
  if (pending.at >= 0) return;
  const next = pending.song;
  const target = Math.min(next.rows(), song.row() + LEAD);
  if (pending.seeks > 0 && next.row() >= target) {
    pending.at = next.row();
    return;
  }
  let to;
  if (pending.seeks === 0) {
    const interval = next.snapshotInterval();
    to = Math.floor(Math.min(target, next.firstChangedRow()) / interval) * interval;
    pending.from = to;
  } else {
    to = next.convergedRow() >= 0 ? target : next.row() + SLICE;
  }
  next.seekRow(Math.min(target, to));
  ++pending.seeks;
}

function pump() {
  pumping = false;
  if (!song || !worklet) return;
  if (pending) catchUp();
  let sent = 0;
  while (outstanding < AHEAD && !ended && sent < 4) {
    if (pending && pending.at >= 0) {
      const takeoverFrame = song.rowFrame(pending.at);
      if (song.frame() >= takeoverFrame) {
        takeOver();
        continue;
      }
    }
    let want = CHUNK;
    let loopEnd = -1;
    if (loop && loop.end > loop.start) {
      loopEnd = song.rowFrame(loop.end);
      const here = song.frame();
      if (here >= loopEnd || song.row() < loop.start) {
        takeOver();
        song.seekRow(loop.start);
        continue;
      }
      want = Math.min(want, loopEnd - here);
    }
    if (pending && pending.at >= 0) want = Math.min(want, song.rowFrame(pending.at) - song.frame());
    const frame = song.frame();
    const row = song.row();
    const samples = song.renderF32(want);
    const got = samples.length >> 1;
    // The levels come a row at a time, with the row's first frames; the
    // chunks after them in the same row show the same.
    const fresh = song.levels();
    if (song.row() !== row || frame === song.rowFrame(row)) levels = fresh;
    if (got > 0) {
      worklet.postMessage({ gen, frame, samples, levels }, [samples.buffer]);
      ++outstanding;
      ++sent;
    }
    if (got < want) {
      worklet.postMessage({ gen, end: true });
      ended = true;
    } else if (loopEnd >= 0 && song.frame() >= loopEnd) {
      takeOver();
      song.seekRow(loop.start);
    }
  }
  if (pending && ended) takeOver();
  if ((outstanding < AHEAD && !ended) || (pending && pending.at < 0)) schedule();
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

const player = {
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
    const next = engine.open(module);
    if (pending) { pending.song.close(); pending = null; }
    if (song) song.close();
    song = next;
    for (const c of mutes) song.setMuted(c, true);
    for (const c of solos) song.setSoloed(c, true);
    song.seekRow(Math.min(row, song.rows()));
    restart(newGen);
    return songInfo(song);
  },
  // An edit: the song goes on from the frame it has reached, in the state
  // the new song has there.
  // An edit: the new song takes over a little ahead of the row the song
  // has reached, in the state it has there, once it has caught up. A newer
  // edit comes from the one on its way in, which has rendered further.
  // While paused (`now`), it takes over at once at the start of `now.row`,
  // with a new generation of chunks.
  replace({ module, now }) {
    const from = pending ? pending.song : song;
    const next = from.successor(module);
    if (pending) pending.song.close();
    pending = { song: next, at: -1, seeks: 0, from: -1 };
    const info = { ...songInfo(next), firstChangedRow: next.firstChangedRow() };
    if (now) {
      takeOver(true);
      song.seekRow(Math.min(now.row, song.rows()));
      self.postMessage({ type: 'took-over', row: song.row() });
      restart(now.gen);
      return info;
    }
    ended = false;
    schedule();
    return info;
  },
  seek({ row, gen: newGen }) {
    takeOver();
    song.seekRow(Math.max(0, Math.min(row, song.rows())));
    restart(newGen);
    return song.frame();
  },
  mute({ channel, on }) {
    if (pending) pending.song.setMuted(channel, on);
    return song.setMuted(channel, on);
  },
  solo({ channel, on }) {
    if (pending) pending.song.setSoloed(channel, on);
    return song.setSoloed(channel, on);
  },
  loop({ region }) {
    loop = region;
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
  graph({ module, name }) { return engine.graphDot(module, name); },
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

const handlers = { ...player, ...tools };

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
