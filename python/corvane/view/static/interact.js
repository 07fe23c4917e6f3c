// Pointer input over the plot: pan (drag), zoom (wheel, trackpad pinch, two-finger touch),
// lasso and box drawing, hover; and the overlay canvas that shows the shapes. Everything is
// kept in data coordinates, so a pan never moves a drawn shape off its cells.

const MIN_STEP = 2;  // CSS pixels between kept lasso vertices

export class Interaction {
  /**
   * `opts.tool()`: "pan" | "lasso" | "box"; `opts.onShape(shape, mode)`: a finished lasso
   * ({poly}) or box ({box: [x0, y0, x1, y1]}) in data units, mode "replace" | "add" |
   * "remove"; `opts.onHover(px, py)` / `opts.onLeave()`: CSS position over the canvas;
   * `opts.outlines()`: [{poly | box, color}] to draw; `opts.hovered()`: [x, y] or null.
   */
  constructor(scatter, overlay, opts) {
    this.s = scatter;
    this.overlay = overlay;
    this.ctx = overlay.getContext("2d");
    this.opts = opts;
    this.pointers = new Map();
    this.drag = null;  // {kind: "pan" | "lasso" | "box" | "pinch", ...}
    this.hoverQueued = false;
    this.lastMove = null;

    const el = overlay;
    el.addEventListener("pointerdown", (e) => this.down(e));
    el.addEventListener("pointermove", (e) => this.move(e));
    el.addEventListener("pointerup", (e) => this.up(e));
    el.addEventListener("pointercancel", (e) => this.up(e, true));
    el.addEventListener("pointerleave", () => { if (!this.drag) this.opts.onLeave(); });
    el.addEventListener("wheel", (e) => this.wheel(e), { passive: false });
    el.addEventListener("dblclick", (e) => {
      const [px, py] = this.local(e);
      this.s.zoomAt(e.shiftKey ? 0.5 : 2, px, py);
    });
    el.addEventListener("contextmenu", (e) => { if (this.drag) e.preventDefault(); });
  }

  local(e) {
    const r = this.overlay.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  }

  down(e) {
    if (e.button !== 0 && e.pointerType === "mouse") return;
    this.overlay.setPointerCapture(e.pointerId);
    const p = this.local(e);
    this.pointers.set(e.pointerId, p);
    this.opts.onLeave();
    if (this.pointers.size === 2) {  // a second finger turns any gesture into a pinch
      const [a, b] = [...this.pointers.values()];
      this.drag = { kind: "pinch", mid: mid(a, b), dist: dist(a, b) };
      this.s.requestRender();
      return;
    }
    if (this.pointers.size > 2) return;
    let tool = this.opts.tool();
    if (tool === "pan" && e.shiftKey) tool = "lasso";  // shift-drag: a quick lasso
    const mode = tool !== this.opts.tool() ? "replace"
      : e.altKey ? "remove" : e.shiftKey ? "add" : "replace";
    const d = this.s.toData(...p);
    if (tool === "lasso") this.drag = { kind: "lasso", mode, pts: [...d], last: p };
    else if (tool === "box") this.drag = { kind: "box", mode, from: d, to: d };
    else this.drag = { kind: "pan", last: p };
  }

  move(e) {
    const p = this.local(e);
    if (!this.pointers.has(e.pointerId)) {  // no button down: hover, once per frame
      this.lastMove = p;
      if (!this.hoverQueued) {
        this.hoverQueued = true;
        requestAnimationFrame(() => {
          this.hoverQueued = false;
          if (this.lastMove && !this.drag) this.opts.onHover(...this.lastMove);
        });
      }
      return;
    }
    this.pointers.set(e.pointerId, p);
    const d = this.drag;
    if (!d) return;
    if (d.kind === "pinch") {
      if (this.pointers.size < 2) return;
      const [a, b] = [...this.pointers.values()];
      const m = mid(a, b), dd = dist(a, b);
      this.s.pan(m[0] - d.mid[0], m[1] - d.mid[1]);
      if (d.dist > 0 && dd > 0) this.s.zoomAt(dd / d.dist, m[0], m[1]);
      d.mid = m;
      d.dist = dd;
    } else if (d.kind === "pan") {
      this.s.pan(p[0] - d.last[0], p[1] - d.last[1]);
      d.last = p;
    } else if (d.kind === "lasso") {
      // coalesced events keep a fast stroke's shape
      const events = e.getCoalescedEvents ? e.getCoalescedEvents() : [e];
      for (const ev of events.length ? events : [e]) {
        const q = this.local(ev);
        if (Math.hypot(q[0] - d.last[0], q[1] - d.last[1]) < MIN_STEP) continue;
        d.pts.push(...this.s.toData(...q));
        d.last = q;
      }
      this.s.requestRender();
    } else if (d.kind === "box") {
      d.to = this.s.toData(...p);
      this.s.requestRender();
    }
  }

  up(e, cancelled = false) {
    if (!this.pointers.delete(e.pointerId)) return;
    const d = this.drag;
    if (d && d.kind === "pinch") {
      if (this.pointers.size === 0) this.drag = null;
      else {  // one finger left: go on panning with it
        this.drag = { kind: "pan", last: [...this.pointers.values()][0] };
      }
      return;
    }
    if (this.pointers.size > 0) return;
    this.drag = null;
    if (!d || cancelled) {
      this.s.requestRender();
      return;
    }
    if (d.kind === "lasso" && d.pts.length >= 6) {
      this.opts.onShape({ poly: Float64Array.from(d.pts) }, d.mode);
    } else if (d.kind === "box") {
      const [x0, y0] = d.from, [x1, y1] = d.to;
      if (x0 !== x1 && y0 !== y1) {
        this.opts.onShape({ box: [Math.min(x0, x1), Math.min(y0, y1), Math.max(x0, x1),
                                  Math.max(y0, y1)] }, d.mode);
      }
    }
    this.s.requestRender();
  }

  cancel() {
    if (this.drag && this.drag.kind !== "pan" && this.drag.kind !== "pinch") {
      this.drag = null;
      this.s.requestRender();
    }
  }

  wheel(e) {
    e.preventDefault();
    const [px, py] = this.local(e);
    const unit = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1;
    // a trackpad pinch arrives as a wheel event with ctrlKey and small deltas
    const rate = e.ctrlKey ? 0.01 : 0.0015;
    this.s.zoomAt(Math.exp(-e.deltaY * unit * rate), px, py);
  }

  /** Draws the outlines, the shape being drawn and the hover ring: a few paths per frame. */
  draw() {
    const s = this.s, c = this.overlay, ctx = this.ctx;
    const W = Math.round(s.width * s.dpr), H = Math.round(s.height * s.dpr);
    if (c.width !== W || c.height !== H) {
      c.width = W;
      c.height = H;
    }
    ctx.setTransform(s.dpr, 0, 0, s.dpr, 0, 0);
    ctx.clearRect(0, 0, s.width, s.height);
    ctx.lineWidth = 1.5;
    ctx.lineJoin = "round";
    for (const o of this.opts.outlines()) this.shape(o, o.color, [5, 4], false);
    const d = this.drag;
    if (d && d.kind === "lasso") this.shape({ poly: d.pts }, "#222", [], true);
    if (d && d.kind === "box") {
      const [x0, y0] = d.from, [x1, y1] = d.to;
      this.shape({ box: [x0, y0, x1, y1] }, "#222", [], true);
    }
    const h = this.opts.hovered();
    if (h) {
      const [x, y] = s.toScreen(h[0], h[1]);
      ctx.setLineDash([]);
      ctx.strokeStyle = "#111";
      ctx.beginPath();
      ctx.arc(x, y, Math.max(4, s.pointSize() / 2 + 3), 0, 2 * Math.PI);
      ctx.stroke();
    }
  }

  shape(o, color, dash, fill) {
    const ctx = this.ctx, s = this.s;
    ctx.setLineDash(dash);
    ctx.strokeStyle = color;
    ctx.beginPath();
    if (o.box) {
      const [ax, ay] = s.toScreen(o.box[0], o.box[1]), [bx, by] = s.toScreen(o.box[2], o.box[3]);
      ctx.rect(ax, ay, bx - ax, by - ay);
    } else {
      const p = o.poly;
      for (let i = 0; i < p.length; i += 2) {
        const [x, y] = s.toScreen(p[i], p[i + 1]);
        if (i === 0) ctx.moveTo(x, y);
        else ctx.lineTo(x, y);
      }
      ctx.closePath();
    }
    if (fill) {
      ctx.fillStyle = "rgba(40, 40, 40, 0.06)";
      ctx.fill();
    }
    ctx.stroke();
  }
}

const mid = (a, b) => [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
const dist = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1]);
