// The audio thread's end of playback: plays the chunks that the player
// worker renders ahead, in order, and says what it plays. A chunk from an
// older generation (before a seek or a new song) is dropped unheard.
class ZefPlayback extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queue = [];      // {gen, frame, samples, levels}
    this.offset = 0;      // frames of queue[0] played
    this.gen = 0;
    this.worker = null;   // port to the player worker
    this.lastReport = 0;
    this.played = -1;     // the song frame last played, -1 before any
    this.ended = false;
    this.capture = null;
    this.peaks = [0, 0];  // the highest sample played on each side since the last report
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'worker') {
        this.worker = message.port;
        this.worker.onmessage = (e) => this.take(e.data);
      } else if (message.type === 'flush') {
        this.flush(message.gen);
      } else if (message.type === 'capture') {
        // A copy of the next frames played, for checking them.
        this.capture = { samples: new Float32Array(2 * message.frames), at: 0 };
      }
    };
  }

  flush(gen) {
    if (gen < this.gen) return;
    this.gen = gen;
    this.queue = [];
    this.offset = 0;
    this.ended = false;
  }

  take(chunk) {
    if (chunk.gen < this.gen) return;
    if (chunk.gen > this.gen) this.flush(chunk.gen);
    this.queue.push(chunk);
  }

  keep(samples) {
    const c = this.capture;
    const n = Math.min(samples.length, c.samples.length - c.at);
    c.samples.set(samples.subarray(0, n), c.at);
    c.at += n;
    if (c.at === c.samples.length) {
      this.port.postMessage({ type: 'captured', gen: this.gen, samples: c.samples }, [c.samples.buffer]);
      this.capture = null;
    }
  }

  process(inputs, outputs) {
    const left = outputs[0][0];
    const right = outputs[0][1] || outputs[0][0];
    let written = 0;
    let levels = null;
    while (written < left.length && this.queue.length > 0) {
      const chunk = this.queue[0];
      if (chunk.end) {  // the end of the song (or of what was asked)
        this.queue.shift();
        this.ended = true;
        this.port.postMessage({ type: 'ended', gen: chunk.gen });
        continue;
      }
      const s = chunk.samples;
      const frames = s.length >> 1;
      const n = Math.min(left.length - written, frames - this.offset);
      let peakLeft = this.peaks[0];
      let peakRight = this.peaks[1];
      for (let k = 0; k < n; ++k) {
        const l = s[2 * (this.offset + k)];
        const r = s[2 * (this.offset + k) + 1];
        left[written + k] = l;
        right[written + k] = r;
        if (Math.abs(l) > peakLeft) peakLeft = Math.abs(l);
        if (Math.abs(r) > peakRight) peakRight = Math.abs(r);
      }
      this.peaks[0] = peakLeft;
      this.peaks[1] = peakRight;
      if (this.capture) this.keep(s.subarray(2 * this.offset, 2 * (this.offset + n)));
      written += n;
      this.offset += n;
      this.played = chunk.frame + this.offset;
      if (chunk.levels) levels = chunk.levels;
      if (this.offset >= frames) {
        this.queue.shift();
        this.offset = 0;
        if (this.worker) this.worker.postMessage({ type: 'consumed', gen: chunk.gen });
      }
    }
    for (let k = written; k < left.length; ++k) { left[k] = 0; right[k] = 0; }
    if (levels || currentTime - this.lastReport > 0.03) {
      this.lastReport = currentTime;
      this.port.postMessage({ type: 'position', gen: this.gen, frame: this.played, levels, peaks: this.peaks,
        starved: written < left.length && !this.ended });
      this.peaks = [0, 0];
    }
    return true;
  }
}

registerProcessor('zef-playback', ZefPlayback);
