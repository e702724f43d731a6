// The channel graph in its panel: drawn at a size whose labels can be read,
// zoomed (wheel, buttons, + and -) and panned (drag, arrows) inside the
// panel; a click on a node selects its channel.

// The smallest scale the first view uses: the graph's 10 pt labels stay
// at least this many pixels per point.
const READABLE = 1.05;
const MIN_SCALE = 0.15;
const MAX_SCALE = 4;

// The channel a node of `zef graph`'s DOT stands for: its title is "cN".
export function nodeChannel(node) {
  const title = node.querySelector('title');
  const match = title && /^c(\d+)$/.exec(title.textContent.trim());
  return match ? Number(match[1]) : -1;
}

export class GraphView {
  constructor(box, { onSelect } = {}) {
    this.box = box;
    this.onSelect = onSelect || (() => {});
    this.svg = null;
    this.width = 0;   // the drawing's own size, in its units
    this.height = 0;
    this.scale = 1;
    this.x = 0;       // where the drawing's origin is in the panel, in pixels
    this.y = 0;
    this.selected = -1;
    this.fitted = true;  // the view follows the panel's size until the user moves it
    this.listen();
    new ResizeObserver(() => { if (this.svg && this.fitted) this.home(); }).observe(box);
  }

  // A new drawing: the same view as before if it is the same size (an edit
  // that changed a label), the first view otherwise.
  show(svg) {
    const box = svg.viewBox && svg.viewBox.baseVal;
    const width = box && box.width ? box.width : parseFloat(svg.getAttribute('width')) || 100;
    const height = box && box.height ? box.height : parseFloat(svg.getAttribute('height')) || 100;
    svg.setAttribute('width', width);
    svg.setAttribute('height', height);
    const same = this.svg && Math.abs(width - this.width) < 1 && Math.abs(height - this.height) < 1;
    this.box.textContent = '';
    this.box.appendChild(svg);
    this.svg = svg;
    this.width = width;
    this.height = height;
    // The white page Graphviz draws under everything would hide the panel's own colour.
    const page = svg.querySelector('g.graph > polygon');
    if (page) page.setAttribute('fill', 'transparent');
    for (const node of svg.querySelectorAll('g.node')) {
      node.dataset.channel = nodeChannel(node);
    }
    this.mark();
    if (same && !this.fitted) this.apply(); else this.home();
  }

  // The first view: the whole graph if its labels can be read so, else the
  // readable scale at its left edge (or around the selected node).
  home() {
    if (!this.svg) return;
    const w = this.box.clientWidth;
    const h = this.box.clientHeight;
    const fit = Math.min(w / this.width, h / this.height);
    this.scale = Math.min(MAX_SCALE, Math.max(fit, READABLE));
    // Too big for the panel: its left edge (where the sound starts), its middle.
    this.x = Math.max(0, (w - this.width * this.scale) / 2);
    this.y = (h - this.height * this.scale) / 2;
    this.fitted = true;
    if (this.selected >= 0 && fit < READABLE) this.centre(this.selected, false);
    this.apply();
  }

  // The whole graph in the panel, however small its labels.
  fit() {
    if (!this.svg) return;
    const w = this.box.clientWidth;
    const h = this.box.clientHeight;
    this.scale = Math.max(MIN_SCALE, Math.min(w / this.width, h / this.height));
    this.x = (w - this.width * this.scale) / 2;
    this.y = (h - this.height * this.scale) / 2;
    this.fitted = false;
    this.apply();
  }

  zoom(factor, px = this.box.clientWidth / 2, py = this.box.clientHeight / 2) {
    if (!this.svg) return;
    const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, this.scale * factor));
    // The point under (px, py) stays there.
    this.x = px - ((px - this.x) * scale) / this.scale;
    this.y = py - ((py - this.y) * scale) / this.scale;
    this.scale = scale;
    this.fitted = false;
    this.apply();
  }

  pan(dx, dy) {
    this.x += dx;
    this.y += dy;
    this.fitted = false;
    this.apply();
  }

  apply() {
    if (!this.svg) return;
    this.svg.style.transform = `translate(${this.x}px, ${this.y}px) scale(${this.scale})`;
  }

  nodeOf(channel) {
    return this.svg ? this.svg.querySelector(`g.node[data-channel="${channel}"]`) : null;
  }

  // Marks a channel's node, and brings it into the panel if it is outside.
  select(channel, { reveal = true } = {}) {
    this.selected = channel;
    this.mark();
    if (reveal) this.centre(channel, true);
  }

  mark() {
    if (!this.svg) return;
    for (const node of this.svg.querySelectorAll('g.node.selected')) node.classList.remove('selected');
    const node = this.nodeOf(this.selected);
    if (node) node.classList.add('selected');
  }

  centre(channel, onlyIfHidden) {
    const node = this.nodeOf(channel);
    if (!node) return;
    // The node's place in the drawing's own units, from where it is on screen.
    const n = node.getBoundingClientRect();
    const d = this.svg.getBoundingClientRect();
    const b = { x: (n.left - d.left) / this.scale, y: (n.top - d.top) / this.scale,
      width: n.width / this.scale, height: n.height / this.scale };
    const w = this.box.clientWidth;
    const h = this.box.clientHeight;
    const left = this.x + b.x * this.scale;
    const top = this.y + b.y * this.scale;
    const inside = left >= 0 && top >= 0 && left + b.width * this.scale <= w && top + b.height * this.scale <= h;
    if (onlyIfHidden && inside) return;
    this.x = w / 2 - (b.x + b.width / 2) * this.scale;
    this.y = h / 2 - (b.y + b.height / 2) * this.scale;
    this.apply();
  }

  listen() {
    const box = this.box;
    let drag = null;
    box.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      drag = { x: event.clientX, y: event.clientY, moved: false, id: event.pointerId,
        node: event.target.closest && event.target.closest('g.node') };
    });
    box.addEventListener('pointermove', (event) => {
      if (!drag) return;
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      if (!drag.moved && Math.hypot(dx, dy) < 4) return;
      if (!drag.moved) {
        drag.moved = true;
        box.setPointerCapture(drag.id);
        box.classList.add('dragging');
      }
      drag.x = event.clientX;
      drag.y = event.clientY;
      this.pan(dx, dy);
    });
    const end = () => {
      if (!drag) return;
      if (!drag.moved && drag.node) {
        const channel = Number(drag.node.dataset.channel);
        if (channel >= 0) this.onSelect(channel);
      }
      box.classList.remove('dragging');
      drag = null;
    };
    box.addEventListener('pointerup', end);
    box.addEventListener('pointercancel', () => { drag = null; box.classList.remove('dragging'); });
    box.addEventListener('wheel', (event) => {
      event.preventDefault();
      const r = box.getBoundingClientRect();
      this.zoom(Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.0015)), event.clientX - r.left, event.clientY - r.top);
    }, { passive: false });
    box.addEventListener('keydown', (event) => {
      const step = 40;
      const keys = {
        '+': () => this.zoom(1.25), '=': () => this.zoom(1.25), '-': () => this.zoom(0.8), '0': () => this.fit(),
        ArrowLeft: () => this.pan(step, 0), ArrowRight: () => this.pan(-step, 0),
        ArrowUp: () => this.pan(0, step), ArrowDown: () => this.pan(0, -step),
      };
      const action = keys[event.key];
      if (action && !event.ctrlKey && !event.metaKey && !event.altKey) {
        event.preventDefault();
        event.stopPropagation();
        action();
      }
    });
  }
}
