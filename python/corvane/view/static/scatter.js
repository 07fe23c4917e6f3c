// The WebGL2 renderer: one vertex buffer of float32 positions in display order, one of per-cell
// colour codes (1 or 2 bytes), one of selection flags (1 byte), a 256 x 256 palette texture
// indexed by the code, and one draw call. Panning and zooming change two uniforms only; the
// page draws a frame only when something changed.

import { extent } from "./spatial.js";

const VERTEX = `#version 300 es
precision highp float;
precision highp int;
layout(location = 0) in vec2 a_pos;
layout(location = 1) in uint a_code;
layout(location = 2) in uint a_sel;
uniform vec2 u_scale;
uniform vec2 u_offset;
uniform float u_size;
uniform sampler2D u_palette;
uniform int u_valueDepth;
uniform int u_selActive;
uniform vec3 u_background;
flat out vec3 v_color;
flat out uint v_sel;
void main() {
  vec4 c = texelFetch(u_palette, ivec2(int(a_code & 255u), int(a_code >> 8u)), 0);
  v_sel = a_sel;
  if (c.a == 0.0) {  // a hidden category: outside the clip volume, no fragment work
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    gl_PointSize = 1.0;
    v_color = vec3(0.0);
    return;
  }
  // Depth, nearer first: selected cells, then (for gene values) higher values, so that the
  // cells of interest are never buried under the others.
  float z = u_valueDepth == 1 ? 0.5 - float(a_code) / 1024.0 : 0.5;
  vec3 rgb = c.rgb;
  if (u_selActive == 1) {
    if (a_sel == 0u) rgb = mix(rgb, u_background, 0.72);
    else z -= 0.5;
  }
  v_color = rgb;
  gl_Position = vec4(a_pos * u_scale + u_offset, z, 1.0);
  gl_PointSize = u_size;
}`;

const FRAGMENT = `#version 300 es
precision mediump float;
flat in vec3 v_color;
flat in uint v_sel;
uniform float u_edge;
out vec4 o_color;
void main() {
  vec2 d = gl_PointCoord * 2.0 - 1.0;
  float r2 = dot(d, d);
  if (r2 > 1.0) discard;
  vec3 c = v_color;
  // selected cells get a ring when the points are large enough to show one: dark for A,
  // blue for B
  if (v_sel != 0u && r2 > u_edge) c = v_sel == 1u ? vec3(0.12) : vec3(0.1, 0.35, 0.85);
  o_color = vec4(c, 1.0);
}`;

function compile(gl, type, source) {
  const s = gl.createShader(type);
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) {
    throw new Error("shader: " + gl.getShaderInfoLog(s));
  }
  return s;
}

export const BACKGROUND = [1, 1, 1];

export class Scatter {
  /** `onFrame(scatter)` runs after every drawn frame (the overlay draws there); `onLost()`
   * when the browser takes the graphics context away (a GPU reset, too many tabs). */
  constructor(canvas, { onFrame = null, onLost = null } = {}) {
    this.canvas = canvas;
    this.onFrame = onFrame;
    const gl = canvas.getContext("webgl2", { antialias: false, depth: true, alpha: false,
                                             preserveDrawingBuffer: false });
    if (!gl) throw new Error("This page needs WebGL2, which this browser does not offer.");
    this.gl = gl;
    const prog = gl.createProgram();
    gl.attachShader(prog, compile(gl, gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(prog, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(prog);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) {
      throw new Error("shader program: " + gl.getProgramInfoLog(prog));
    }
    this.prog = prog;
    this.u = {};
    for (const name of ["u_scale", "u_offset", "u_size", "u_palette", "u_valueDepth",
                        "u_selActive", "u_background", "u_edge"]) {
      this.u[name] = gl.getUniformLocation(prog, name);
    }
    this.vao = gl.createVertexArray();
    this.posBuf = gl.createBuffer();
    this.codeBuf = gl.createBuffer();
    this.selBuf = gl.createBuffer();
    this.palette = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, this.palette);
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, 256, 256);
    for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) {
      gl.texParameteri(gl.TEXTURE_2D, p, gl.NEAREST);
    }
    this.pointRange = gl.getParameter(gl.ALIASED_POINT_SIZE_RANGE);

    this.n = 0;
    this.codeType = gl.UNSIGNED_BYTE;
    this.valueDepth = false;
    this.selActive = false;
    this.view = { cx: 0, cy: 0, k: 1 };  // data centre, CSS pixels per data unit
    this.fitK = 1;
    this.baseSize = 3;
    this.width = canvas.clientWidth || 1;  // CSS pixels, kept by the ResizeObserver
    this.height = canvas.clientHeight || 1;
    this.dpr = window.devicePixelRatio || 1;
    this.frames = 0;
    this.pending = false;
    this.bounds = null;
    this.lost = false;
    this._frame = this._frame.bind(this);

    canvas.addEventListener("webglcontextlost", (e) => {
      e.preventDefault();
      this.lost = true;
      if (onLost) onLost();
    });
    new ResizeObserver((entries) => {
      const r = entries[entries.length - 1].contentRect;
      const fitted = this.bounds && this.view.k === this.fitK;
      this.width = Math.max(1, r.width);
      this.height = Math.max(1, r.height);
      if (fitted) this.fit();
      this.requestRender();
    }).observe(canvas);
    // a change of the device pixel ratio (browser zoom, another screen) redraws sharply
    window.addEventListener("resize", () => this.requestRender());
  }

  /** Positions x0, y0, x1, y1, ... in display order; fits the view to them. */
  setPositions(xy) {
    const gl = this.gl;
    const n = xy.length >> 1;
    this.bounds = extent(xy);
    gl.bindVertexArray(this.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.posBuf);
    gl.bufferData(gl.ARRAY_BUFFER, xy, gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    if (n !== this.n) {
      this.n = n;
      this.setCodes(new Uint8Array(n));
      this.setSelection(new Uint8Array(n), false);
    }
    this.fit();
  }

  /** Per-cell palette indices (Uint8Array or Uint16Array) in display order. */
  setCodes(codes, { valueDepth = false } = {}) {
    const gl = this.gl;
    this.codeType = codes instanceof Uint16Array ? gl.UNSIGNED_SHORT : gl.UNSIGNED_BYTE;
    this.valueDepth = valueDepth;
    gl.bindVertexArray(this.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.codeBuf);
    gl.bufferData(gl.ARRAY_BUFFER, codes, gl.DYNAMIC_DRAW);
    gl.enableVertexAttribArray(1);
    gl.vertexAttribIPointer(1, 1, this.codeType, 0, 0);
    this.requestRender();
  }

  /** Per-cell selection flags (0 none, 1 in A, 2 in B); `active` fades the other cells. */
  setSelection(flags, active) {
    const gl = this.gl;
    this.selActive = active;
    gl.bindVertexArray(this.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.selBuf);
    gl.bufferData(gl.ARRAY_BUFFER, flags, gl.DYNAMIC_DRAW);
    gl.enableVertexAttribArray(2);
    gl.vertexAttribIPointer(2, 1, gl.UNSIGNED_BYTE, 0, 0);
    this.requestRender();
  }

  /** RGBA bytes for palette entries 0..len/4-1 (entry c is the colour of code c; alpha 0
   * hides the cells of that code). Whole rows of 256 entries. */
  setPalette(rgba) {
    const gl = this.gl;
    const rows = Math.min(256, Math.ceil(rgba.length / 1024));
    let data = rgba;
    if (rgba.length !== rows * 1024) {
      data = new Uint8Array(rows * 1024);
      data.set(rgba);
    }
    gl.bindTexture(gl.TEXTURE_2D, this.palette);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, 256, rows, gl.RGBA, gl.UNSIGNED_BYTE, data);
    this.requestRender();
  }

  fit() {
    const b = this.bounds;
    if (!b) return;
    const pad = 24;
    const w = Math.max(1, this.width - 2 * pad), h = Math.max(1, this.height - 2 * pad);
    const k = Math.min(w / Math.max(b.x1 - b.x0, 1e-9), h / Math.max(b.y1 - b.y0, 1e-9));
    this.view = { cx: (b.x0 + b.x1) / 2, cy: (b.y0 + b.y1) / 2, k };
    this.fitK = k;
    // a point's diameter at the fitted view: the cells would cover about a third of the
    // plot's area if spread evenly, within 1.5 to 8 pixels
    this.baseSize = Math.min(6, Math.max(1.5, Math.sqrt((w * h) / Math.max(this.n, 1)) * 0.4));
    this.requestRender();
  }

  /** Point diameter in CSS pixels: grows with the zoom, more slowly than the distances. */
  pointSize() {
    const s = this.baseSize * Math.pow(this.view.k / this.fitK, 0.55);
    return Math.min(48, Math.max(1, s));
  }

  pan(dx, dy) {
    this.view.cx -= dx / this.view.k;
    this.view.cy += dy / this.view.k;
    this.requestRender();
  }

  /** Zoom by `factor` keeping the data point under CSS position (px, py) in place. */
  zoomAt(factor, px, py) {
    const [x, y] = this.toData(px, py);
    const k = Math.min(this.fitK * 1e5, Math.max(this.fitK * 0.05, this.view.k * factor));
    this.view.k = k;
    this.view.cx = x - (px - this.width / 2) / k;
    this.view.cy = y + (py - this.height / 2) / k;
    this.requestRender();
  }

  /** CSS pixel position (relative to the canvas) of a data point, and back. */
  toScreen(x, y) {
    const v = this.view;
    return [this.width / 2 + (x - v.cx) * v.k, this.height / 2 - (y - v.cy) * v.k];
  }

  toData(px, py) {
    const v = this.view;
    return [v.cx + (px - this.width / 2) / v.k, v.cy - (py - this.height / 2) / v.k];
  }

  requestRender() {
    if (!this.pending) {
      this.pending = true;
      requestAnimationFrame(this._frame);
    }
  }

  _frame() {
    this.pending = false;
    if (this.lost) return;
    const gl = this.gl, c = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const W = Math.max(1, Math.round(this.width * dpr)), H = Math.max(1, Math.round(this.height * dpr));
    if (c.width !== W || c.height !== H) {
      c.width = W;
      c.height = H;
    }
    this.dpr = dpr;
    gl.viewport(0, 0, W, H);
    gl.clearColor(...BACKGROUND, 1);
    gl.clearDepth(1);
    gl.enable(gl.DEPTH_TEST);
    gl.depthFunc(gl.LEQUAL);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    if (this.n > 0) {
      const v = this.view;
      const sx = (2 * v.k) / this.width, sy = (2 * v.k) / this.height;
      const size = Math.min(this.pointRange[1], this.pointSize() * dpr);
      gl.useProgram(this.prog);
      gl.uniform2f(this.u.u_scale, sx, sy);
      gl.uniform2f(this.u.u_offset, -v.cx * sx, -v.cy * sy);
      gl.uniform1f(this.u.u_size, size);
      gl.uniform1f(this.u.u_edge, size >= 6 ? (1 - (1.6 * dpr) / (size / 2)) ** 2 : 2);
      gl.uniform1i(this.u.u_valueDepth, this.valueDepth ? 1 : 0);
      gl.uniform1i(this.u.u_selActive, this.selActive ? 1 : 0);
      gl.uniform3f(this.u.u_background, ...BACKGROUND);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.palette);
      gl.uniform1i(this.u.u_palette, 0);
      gl.bindVertexArray(this.vao);
      gl.drawArrays(gl.POINTS, 0, this.n);
    }
    this.frames++;
    if (this.onFrame) this.onFrame(this);
  }
}
