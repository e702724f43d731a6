// The song as patterns, as a tracker shows them: a row per line, a column
// per channel with what its track sets at that row (notes and triggers
// bright, other values dim), as the song language writes them, laid out
// from the module's decompiled source. The playing row is marked and, while
// following, kept in the middle.

const ROW = 16;
const HEAD = 22;
const NUMBERS = 58;
const COLUMN = 132;

// The cells of a decompiled module, laid out as the song language lays
// them: row lines, phrases played (`at=`, `xN` or `times=`, `every=`,
// inside one another) and ramps; `zef decompile` writes nothing else into
// its tracks. [{channel, rows: Map(row -> {notes: [], values: []})}], only
// the channels whose track sets something.
export function parsePattern(text) {
  const channels = [];
  const phrases = new Map();
  const tracks = new Map();
  let block = null;
  for (const raw of text.split('\n')) {
    const line = raw.replace(/(^|\s)#.*$/, '').trim();
    if (line === '') continue;
    let m;
    if (block) {
      if (line === 'end') block = null; else block.lines.push(line);
    } else if ((m = /^channel\s+(\S+)/.exec(line))) {
      channels.push(m[1]);
    } else if ((m = /^phrase\s+(\S+)(.*)$/.exec(line))) {
      block = { lines: [], length: option(m[2], 'length', 0) };
      phrases.set(m[1], block);
    } else if ((m = /^track\s+(\S+)/.exec(line))) {
      block = { lines: [] };
      tracks.set(m[1], block);
    }
  }
  const columns = [];
  channels.forEach((name, channel) => {
    const track = tracks.get(name);
    if (!track) return;
    const rows = new Map();
    lay(track.lines, 0, rows, phrases, 0);
    if (rows.size > 0) columns.push({ channel, rows: new Map([...rows].sort((a, b) => a[0] - b[0])) });
  });
  return columns;
}

function option(text, name, otherwise) {
  const m = new RegExp(`(?:^|\\s)${name}=(\\d+)`).exec(text);
  return m ? Number(m[1]) : otherwise;
}

function cellAt(rows, row) {
  let cell = rows.get(row);
  if (!cell) rows.set(row, cell = { notes: [], values: [] });
  return cell;
}

// One row line's words into its cell: bare notes fill the note columns from
// the first ('.' skips one), `note=` and `noteN=` name theirs.
function write(rows, row, words) {
  const cell = cellAt(rows, row);
  let column = 0;
  for (const word of words) {
    if (word === '') continue;
    const named = /^note(\d*)=(.*)$/.exec(word);
    if (named) {
      cell.notes[named[1] ? Number(named[1]) - 1 : 0] = named[2];
    } else if (word.includes('=')) {
      cell.values.push(word);
    } else {
      if (word !== '.') cell.notes[column] = word;
      ++column;
    }
  }
}

function lay(lines, offset, rows, phrases, depth) {
  if (depth > 64) return;
  let cursor = 0;  // where a phrase played without at= goes: after the last one
  for (const line of lines) {
    let m;
    if ((m = /^(\d+):\s*(.*)$/.exec(line))) {
      write(rows, offset + Number(m[1]), m[2].split(/\s+/));
    } else if ((m = /^play\s+(\S+)(.*)$/.exec(line))) {
      const phrase = phrases.get(m[1]);
      if (!phrase) continue;
      const at = option(m[2], 'at', cursor);
      const times = /(?:^|\s)x(\d+)\b/.test(m[2]) ? Number(/(?:^|\s)x(\d+)\b/.exec(m[2])[1]) : option(m[2], 'times', 1);
      const every = option(m[2], 'every', phrase.length);
      for (let k = 0; k < times; ++k) lay(phrase.lines, offset + at + k * every, rows, phrases, depth + 1);
      cursor = at + times * every;
    } else if ((m = /^ramp\s+(\S+)=(\d+)\.\.(\d+)\s+rows=(\d+)\.\.(\d+)(.*)$/.exec(line))) {
      const [, name, from, to, first, last] = m;
      const a = Number(from);
      const b = Number(to);
      const r0 = Number(first);
      const r1 = Number(last);
      const every = Math.max(1, option(m[6], 'every', 1));
      // FROM + (TO - FROM) * (r - FIRST) / (LAST - FIRST), a half rounded up.
      const value = (r) => (r1 === r0 ? b : Math.floor((2 * (a * (r1 - r0) + (b - a) * (r - r0)) + (r1 - r0)) / (2 * (r1 - r0))));
      for (let r = r0; r <= r1; r += every) write(rows, offset + r, [`${name}=${value(r)}`]);
      if ((r1 - r0) % every !== 0) write(rows, offset + r1, [`${name}=${value(r1)}`]);
    } else if ((m = /^rest\s+(\d+)/.exec(line))) {
      cursor += Number(m[1]);
    }
  }
}

// A cell as the song language writes a row: its notes ('.' for a column
// between them that it leaves), then its values.
export function cellWords(cell) {
  const notes = [];
  for (let k = 0; k < cell.notes.length; ++k) notes.push(cell.notes[k] === undefined ? '.' : cell.notes[k]);
  return [...notes, ...cell.values];
}

// Notes, offs and triggers bright, the other values dim: "A-4 C-5 cutoff=40".
const sounds = (word) => !word.includes('=') || /^(\w+_)?trigger=/.test(word);
export function cellText(cell) {
  const words = cellWords(cell);
  return { notes: words.filter(sounds).join(' '), values: words.filter((w) => !sounds(w)).join(' ') };
}

export class PatternView {
  constructor(canvas, { onSeek, onSelect } = {}) {
    this.canvas = canvas;
    this.onSeek = onSeek || (() => {});
    this.onSelect = onSelect || (() => {});
    this.columns = [];
    this.names = [];
    this.rows = 0;
    this.bars = [];
    this.top = 0;       // the first row in sight
    this.left = 0;      // the first column in sight
    this.follow = true;
    this.playing = -1;
    this.selected = -1;
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
        this.scrollColumns(Math.sign(event.deltaX || event.deltaY));
      } else {
        this.scrollRows(Math.round(event.deltaY / (event.deltaMode === 1 ? 1 : ROW)) || Math.sign(event.deltaY));
      }
    }, { passive: false });
    canvas.addEventListener('click', (event) => {
      const hit = this.at(event.offsetX, event.offsetY);
      if (!hit) return;
      if (hit.column) this.onSelect(hit.column.channel);
      if (hit.row >= 0) this.onSeek(hit.row);
    });
    canvas.addEventListener('keydown', (event) => {
      const page = Math.max(1, this.visibleRows() - 2);
      const keys = {
        ArrowUp: () => this.scrollRows(-1), ArrowDown: () => this.scrollRows(1),
        PageUp: () => this.scrollRows(-page), PageDown: () => this.scrollRows(page),
        ArrowLeft: () => this.scrollColumns(-1), ArrowRight: () => this.scrollColumns(1),
        f: () => { this.follow = true; },
      };
      const action = keys[event.key];
      if (action && !event.ctrlKey && !event.metaKey && !event.altKey) {
        event.preventDefault();
        event.stopPropagation();
        action();
      }
    });
  }

  setSong(columns, names, rows, bars) {
    this.columns = columns;
    this.names = names;
    this.rows = rows;
    this.bars = new Set(bars);
    this.barNumber = new Map(bars.map((r, b) => [r, b + 1]));
    this.left = Math.min(this.left, Math.max(0, columns.length - 1));
  }

  // The channel's column brought into sight, if it has one.
  reveal(channel) {
    const index = this.columns.findIndex((c) => c.channel === channel);
    if (index < 0) return;
    const shown = Math.max(1, Math.floor((this.canvas.clientWidth - NUMBERS) / COLUMN));
    if (index < this.left) this.left = index;
    else if (index >= this.left + shown) this.left = index - shown + 1;
  }

  visibleRows() { return Math.max(1, Math.floor((this.canvas.clientHeight - HEAD) / ROW)); }

  scrollRows(n) {
    this.follow = false;
    this.top = Math.max(0, Math.min(Math.max(0, this.rows - this.visibleRows()), this.top + n));
  }

  scrollColumns(n) {
    this.left = Math.max(0, Math.min(Math.max(0, this.columns.length - 1), this.left + n));
  }

  // The row and the column under a point of the canvas.
  at(x, y) {
    if (y < HEAD) return null;
    const row = this.top + Math.floor((y - HEAD) / ROW);
    const index = x < NUMBERS ? -1 : this.left + Math.floor((x - NUMBERS) / COLUMN);
    return { row: row < this.rows ? row : -1, column: index >= 0 ? this.columns[index] || null : null };
  }

  // The rows in sight, as text: for the page's tests and screen readers.
  describe() {
    const lines = [];
    for (let r = this.top; r < Math.min(this.rows, this.top + this.visibleRows()); ++r) {
      lines.push([r, ...this.columns.map((c) => (c.rows.has(r) ? cellWords(c.rows.get(r)).join(' ') : ''))]);
    }
    return lines;
  }

  draw(playingRow) {
    const canvas = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (w === 0 || h === 0) return;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.fillStyle = '#171a1f';
    g.fillRect(0, 0, w, h);
    const visible = this.visibleRows();
    if (this.follow && playingRow >= 0) {
      this.top = Math.max(0, Math.min(Math.max(0, this.rows - visible), playingRow - Math.floor(visible / 2)));
    }
    this.playing = playingRow;
    const shown = Math.ceil((w - NUMBERS) / COLUMN);
    g.font = '12px ui-monospace, monospace';
    g.textBaseline = 'middle';
    for (let i = 0; i < visible && this.top + i < this.rows; ++i) {
      const row = this.top + i;
      const y = HEAD + i * ROW;
      if (row === playingRow) {
        g.fillStyle = 'rgba(255, 204, 85, 0.22)';
        g.fillRect(0, y, w, ROW);
      } else if (this.bars.has(row)) {
        g.fillStyle = '#20262e';
        g.fillRect(0, y, w, ROW);
      }
      if (this.bars.has(row)) {
        g.fillStyle = '#39414c';
        g.fillRect(0, y, w, 1);
      }
      g.fillStyle = row === playingRow ? '#ffcc55' : this.bars.has(row) ? '#aab3bf' : '#5d6673';
      g.textAlign = 'right';
      g.fillText(String(row), NUMBERS - 8, y + ROW / 2);
      g.textAlign = 'left';
      for (let k = 0; k < shown; ++k) {
        const column = this.columns[this.left + k];
        if (!column) break;
        const cell = column.rows.get(row);
        if (!cell) continue;
        const x = NUMBERS + k * COLUMN + 6;
        const { notes, values } = cellText(cell);
        g.save();
        g.beginPath();
        g.rect(x - 2, y, COLUMN - 8, ROW);
        g.clip();
        g.fillStyle = '#e8e0c0';
        g.fillText(notes, x, y + ROW / 2);
        if (values) {
          const after = notes ? g.measureText(`${notes} `).width : 0;
          g.fillStyle = '#7f9bb0';
          g.fillText(values, x + after, y + ROW / 2);
        }
        g.restore();
      }
    }
    // The channels' names over their columns, the selected one marked.
    g.fillStyle = '#22272e';
    g.fillRect(0, 0, w, HEAD);
    g.font = '12px system-ui, sans-serif';
    for (let k = 0; k < shown; ++k) {
      const column = this.columns[this.left + k];
      if (!column) break;
      const x = NUMBERS + k * COLUMN;
      if (column.channel === this.selected) {
        g.fillStyle = 'rgba(95, 179, 161, 0.12)';
        g.fillRect(x, HEAD, COLUMN, h - HEAD);
        g.fillStyle = '#5fb3a1';
        g.fillRect(x, HEAD - 2, COLUMN, 2);
      }
      g.fillStyle = '#333a44';
      g.fillRect(x, 0, 1, h);
      g.fillStyle = column.channel === this.selected ? '#5fb3a1' : '#d8dde4';
      g.fillText(`${column.channel} ${this.names[column.channel] || ''}`, x + 6, HEAD / 2, COLUMN - 10);
    }
    g.fillStyle = '#8a93a0';
    g.textAlign = 'right';
    g.fillText('row', NUMBERS - 8, HEAD / 2);
    g.textAlign = 'left';
  }
}
