// Geometry over display-order positions (x0, y0, x1, y1, ...): a uniform grid built once per
// embedding for hover look-ups, and lasso / box hit tests over typed arrays.

/** The bounding box of positions x0, y0, x1, y1, ...; [-1, 1] on an axis with no finite value. */
export function extent(xy) {
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (let i = 0; i + 1 < xy.length; i += 2) {
    const x = xy[i], y = xy[i + 1];
    if (x < x0) x0 = x;
    if (x > x1) x1 = x;
    if (y < y0) y0 = y;
    if (y > y1) y1 = y;
  }
  if (!(x1 >= x0)) { x0 = -1; x1 = 1; }  // no cells, or no finite coordinate
  if (!(y1 >= y0)) { y0 = -1; y1 = 1; }
  return { x0, x1, y0, y1 };
}

export class GridIndex {
  constructor(xy) {
    const n = xy.length >> 1;
    const { x0, x1, y0, y1 } = extent(xy);
    // about 8 cells per grid square when spread evenly
    const side = Math.max(1, Math.min(2048, Math.ceil(Math.sqrt(n / 8))));
    this.xy = xy;
    this.n = n;
    this.side = side;
    this.x0 = x0;
    this.y0 = y0;
    this.sx = side / Math.max(x1 - x0, 1e-12);
    this.sy = side / Math.max(y1 - y0, 1e-12);
    const start = new Uint32Array(side * side + 1);
    const square = new Uint32Array(n);
    for (let i = 0; i < n; i++) {
      const s = this._square(xy[2 * i], xy[2 * i + 1]);
      square[i] = s;
      start[s + 1]++;
    }
    for (let s = 0; s < side * side; s++) start[s + 1] += start[s];
    const fill = start.slice(0, side * side);
    const order = new Uint32Array(n);
    for (let i = 0; i < n; i++) order[fill[square[i]]++] = i;
    this.start = start;
    this.order = order;
  }

  _clampX(x) {
    const g = Math.floor((x - this.x0) * this.sx);
    return g < 0 ? 0 : g >= this.side ? this.side - 1 : g;
  }

  _clampY(y) {
    const g = Math.floor((y - this.y0) * this.sy);
    return g < 0 ? 0 : g >= this.side ? this.side - 1 : g;
  }

  _square(x, y) {
    return this._clampY(y) * this.side + this._clampX(x);
  }

  /** The cell nearest to (x, y) within `radius` (data units) that `visible(i)` accepts, or
   * -1. Looks only at the grid squares the radius touches. */
  nearest(x, y, radius, visible) {
    const gx0 = this._clampX(x - radius), gx1 = this._clampX(x + radius);
    const gy0 = this._clampY(y - radius), gy1 = this._clampY(y + radius);
    const xy = this.xy, order = this.order, start = this.start;
    let best = -1, bestD = radius * radius;
    for (let gy = gy0; gy <= gy1; gy++) {
      for (let gx = gx0; gx <= gx1; gx++) {
        const s = gy * this.side + gx;
        for (let j = start[s]; j < start[s + 1]; j++) {
          const i = order[j];
          const dx = xy[2 * i] - x, dy = xy[2 * i + 1] - y;
          const d = dx * dx + dy * dy;
          if (d <= bestD && visible(i)) {
            bestD = d;
            best = i;
          }
        }
      }
    }
    return best;
  }
}

/** Calls `hit(i)` for every cell inside the polygon `poly` ([x0, y0, x1, y1, ...], data
 * units; even-odd rule). A bounding-box test first; then each cell is tested only against
 * the edges crossing its horizontal band, so the work is about n plus the polygon's size. */
export function forEachInPolygon(xy, poly, hit) {
  const m = poly.length >> 1;
  if (m < 3) return;
  const { x0: px0, x1: px1, y0: py0, y1: py1 } = extent(poly);
  const bands = Math.max(16, Math.min(4096, 4 * m));
  const bh = (py1 - py0) / bands || 1;
  const band = (y) => {
    const b = Math.floor((y - py0) / bh);
    return b < 0 ? 0 : b >= bands ? bands - 1 : b;
  };
  // edges by band, as offsets + list
  const start = new Uint32Array(bands + 1);
  for (let e = 0; e < m; e++) {
    const a = poly[2 * e + 1], b = poly[2 * ((e + 1) % m) + 1];
    const lo = band(Math.min(a, b)), hi = band(Math.max(a, b));
    for (let k = lo; k <= hi; k++) start[k + 1]++;
  }
  for (let k = 0; k < bands; k++) start[k + 1] += start[k];
  const fill = start.slice(0, bands);
  const edges = new Uint32Array(start[bands]);
  for (let e = 0; e < m; e++) {
    const a = poly[2 * e + 1], b = poly[2 * ((e + 1) % m) + 1];
    const lo = band(Math.min(a, b)), hi = band(Math.max(a, b));
    for (let k = lo; k <= hi; k++) edges[fill[k]++] = e;
  }
  const n = xy.length >> 1;
  const perBand = 1 / bh;
  for (let i = 0; i < n; i++) {
    const x = xy[2 * i], y = xy[2 * i + 1];
    if (x < px0 || x > px1 || y < py0 || y > py1) continue;
    const k = Math.min(bands - 1, ((y - py0) * perBand) | 0);  // y >= py0 here
    let inside = false;
    for (let j = start[k]; j < start[k + 1]; j++) {
      const e = edges[j], f = (e + 1) % m;
      const ax = poly[2 * e], ay = poly[2 * e + 1], bx = poly[2 * f], by = poly[2 * f + 1];
      if ((ay > y) !== (by > y) && x < ((bx - ax) * (y - ay)) / (by - ay) + ax) inside = !inside;
    }
    if (inside) hit(i);
  }
}

/** Calls `hit(i)` for every cell in the axis-aligned box [x0, x1] x [y0, y1]. */
export function forEachInBox(xy, x0, y0, x1, y1, hit) {
  const n = xy.length >> 1;
  for (let i = 0; i < n; i++) {
    const x = xy[2 * i], y = xy[2 * i + 1];
    if (x >= x0 && x <= x1 && y >= y0 && y <= y1) hit(i);
  }
}

/** A display-order bitset (bit p of byte p >> 3, least significant bit first) of the cells
 * whose flag has `bit` set. */
export function toBitset(flags, bit) {
  const n = flags.length;
  const out = new Uint8Array((n + 7) >> 3);
  for (let i = 0; i < n; i++) if (flags[i] & bit) out[i >> 3] |= 1 << (i & 7);
  return out;
}
