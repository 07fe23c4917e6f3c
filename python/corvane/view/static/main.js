// The page: loads the dataset's meta, embedding and colours, and wires the renderer, the
// pointer input and the panels to the server's endpoints.

import { ApiError, enc, getBytes, getJSON, request, withToken } from "./api.js";
import { categoricalPalette, valuePalette } from "./colors.js";
import { Interaction } from "./interact.js";
import {
  count, el, fmt, GeneSearch, renderGeneLegend, renderLegend, renderMarkers, renderResults,
  resultsTSV,
} from "./panels.js";
import { Scatter } from "./scatter.js";
import { forEachInBox, forEachInPolygon, GridIndex, toBitset } from "./spatial.js";

const $ = (id) => document.getElementById(id);
const A = 1, B = 2;

const S = {
  meta: null,
  embedding: null,
  xy: null,
  grid: null,
  column: null,       // the categorical column's meta entry
  codes: null,        // its codes in display order
  hidden: new Set(),  // hidden level indices (-1: the cells without a label)
  hiddenCode: new Uint8Array(65536),
  gene: null,         // {name, max, codes} while coloured by a gene
  flags: null,        // per cell: bit 0 in A, bit 1 in B
  nA: 0,
  nB: 0,
  outlines: { 1: [], 2: [] },
  target: A,
  side: "a",          // the table shows the genes higher in A ("a") or in B / the rest ("b")
  tool: "pan",
  results: null,
  top: 50,
  hover: -1,
  markers: new Map(),
};

let pending = 0;
function busy(delta) {
  pending += delta;
  document.body.dataset.pending = String(pending);
  document.body.classList.toggle("busy", pending > 0);
}

/** Runs an async action; a failure becomes a message in the page, never an uncaught error. */
async function guard(fn) {
  busy(1);
  try {
    return await fn();
  } catch (e) {
    if (e.name !== "AbortError") showError(e);
    return undefined;
  } finally {
    busy(-1);
  }
}

function showError(e) {
  const text = e instanceof ApiError ? e.message : `Unexpected error: ${e.message || e}`;
  const item = el("div", { class: "error", role: "alert" }, el("span", {}, text),
    el("button", { class: "close", title: "dismiss", onclick: () => item.remove() }, "×"));
  $("errors").append(item);
  setTimeout(() => item.remove(), 12000);
}

function notify(text) {
  const item = el("div", { class: "notice" }, text);
  $("errors").append(item);
  setTimeout(() => item.remove(), 5000);
}

// ---------------------------------------------------------------- plot

const scatter = new Scatter($("scatter"), {
  onFrame: () => interaction.draw(),
  onLost: () => showError(new ApiError(
    "The browser took the graphics context away (a GPU reset?): reload the page.", 0)),
});
const interaction = new Interaction(scatter, $("overlay"), {
  tool: () => S.tool,
  onShape: (shape, mode) => applyShape(shape, mode),
  onHover: (px, py) => hover(px, py),
  onLeave: () => hover(-1, -1),
  outlines: () => [
    ...S.outlines[A].map((o) => ({ ...o, color: "#222" })),
    ...S.outlines[B].map((o) => ({ ...o, color: "#1a5ad8" })),
  ],
  hovered: () => (S.hover >= 0 ? [S.xy[2 * S.hover], S.xy[2 * S.hover + 1]] : null),
});

async function loadEmbedding(key) {
  const { buf } = await getBytes(`api/embedding/${enc(key)}`);
  const xy = new Float32Array(buf);
  S.embedding = key;
  S.xy = xy;
  S.grid = new GridIndex(xy);
  S.outlines = { 1: [], 2: [] };  // drawn over the previous layout
  S.hover = -1;
  scatter.setPositions(xy);
  if (!S.flags || S.flags.length !== scatter.n) S.flags = new Uint8Array(scatter.n);
  scatter.setSelection(S.flags, S.nA + S.nB > 0);
}

// ---------------------------------------------------------------- colour

async function colourByColumn(name) {
  S.gene = null;
  $("gene-search").value = "";
  if (!name) {
    S.column = null;
    S.codes = new Uint8Array(scatter.n);
    S.hidden = new Set();
    scatter.setCodes(S.codes);
    scatter.setPalette(categoricalPalette(["#4a6fa5"], false, S.hidden));
    $("legend").replaceChildren();
    updateMarkersButton();
    return;
  }
  const { res, buf } = await getBytes(`api/column/${enc(name)}`);
  const wide = res.headers.get("X-Corvane-Dtype") === "uint16";
  const col = S.meta.columns.find((c) => c.name === name);
  if (S.column?.name !== name) S.hidden = new Set();
  S.column = col;
  S.codes = wide ? new Uint16Array(buf) : new Uint8Array(buf);
  $("column").value = name;
  scatter.setCodes(S.codes);
  applyColumnPalette();
  updateMarkersButton();
}

function applyColumnPalette() {
  const col = S.column, wide = S.codes instanceof Uint16Array;
  scatter.setPalette(categoricalPalette(col.colors, wide, S.hidden));
  S.hiddenCode.fill(0);
  for (const c of S.hidden) S.hiddenCode[c < 0 ? (wide ? 65535 : 255) : c] = 1;
  const labelled = col.counts.reduce((a, b) => a + b, 0);
  renderLegend($("legend"), col, scatter.n - labelled, S.hidden, {
    onToggle: (c) => {
      if (S.hidden.has(c)) S.hidden.delete(c);
      else S.hidden.add(c);
      applyColumnPalette();
      if (S.hover >= 0 && !visible(S.hover)) hover(-1, -1);
    },
    onSelect: (c, add) => selectCategory(c, add),
    onShowAll: () => {
      S.hidden.clear();
      applyColumnPalette();
    },
  });
}

async function colourByGene(name) {
  const { res, buf } = await getBytes(`api/gene/${enc(name)}`);
  let gene = res.headers.get("X-Corvane-Gene") || name;
  try {
    gene = decodeURIComponent(gene);  // percent-escaped when not printable ASCII
  } catch {
    // a name with a literal "%": keep it
  }
  const min = Number(res.headers.get("X-Corvane-Min") || 0);
  S.gene = { name: gene, min, max: Number(res.headers.get("X-Corvane-Max")),
             codes: new Uint8Array(buf) };
  $("gene-search").value = gene;
  scatter.setCodes(S.gene.codes, { valueDepth: true });
  scatter.setPalette(valuePalette(min !== 0));
  renderGeneLegend($("legend"), S.gene, {
    onClose: () => guard(() => colourByColumn(S.column?.name ?? "")),
  });
  for (const tr of document.querySelectorAll("table.results tr[data-gene]")) {
    tr.classList.toggle("current", tr.dataset.gene === gene);
  }
}

function visible(i) {
  return S.gene ? true : !S.hiddenCode[S.codes[i]];
}

// ---------------------------------------------------------------- hover

let hoverTimer = 0, hoverAbort = null;

function hover(px, py) {
  let i = -1;
  if (px >= 0 && S.grid) {
    const [x, y] = scatter.toData(px, py);
    const r = (Math.max(scatter.pointSize() / 2, 3) + 4) / scatter.view.k;
    i = S.grid.nearest(x, y, r, visible);
  }
  if (i === S.hover) {
    if (i >= 0) placeTip(px, py);
    return;
  }
  S.hover = i;
  scatter.requestRender();
  clearTimeout(hoverTimer);
  if (hoverAbort) hoverAbort.abort();
  const tip = $("tooltip");
  if (i < 0) {
    tip.hidden = true;
    return;
  }
  placeTip(px, py);
  const g = S.gene;
  const value = !g ? null : g.min
    ? `${g.name}: ≈ ${fmt(g.min + (g.codes[i] / 255) * (g.max - g.min))}`
    : `${g.name}: ${g.codes[i] ? "≈ " + fmt((g.codes[i] / 255) * g.max) : "0"}`;
  tip.replaceChildren(el("div", { class: "muted" }, `cell ${count(i)}`),
                     ...(value ? [el("div", { class: "value" }, value)] : []));
  tip.hidden = false;
  hoverTimer = setTimeout(async () => {
    hoverAbort = new AbortController();
    try {
      const cell = await getJSON(`api/cell/${i}`, { signal: hoverAbort.signal });
      if (S.hover !== i) return;
      tip.replaceChildren(el("b", {}, cell.name),
        ...Object.entries(cell.labels).map(([k, v]) =>
          el("div", {}, el("span", { class: "muted" }, k + ": "), String(v))),
        ...(value ? [el("div", { class: "value" }, value)] : []));
    } catch (e) {
      if (e.name !== "AbortError") showError(e);
    }
  }, 80);
}

function placeTip(px, py) {
  const tip = $("tooltip");
  const w = scatter.width;
  tip.style.left = (px > w - 220 ? px - 14 - 200 : px + 14) + "px";
  tip.style.top = py + 14 + "px";
}

// ---------------------------------------------------------------- selection

function applyShape(shape, mode) {
  const bit = S.target, flags = S.flags, xy = S.xy;
  if (mode === "replace") {
    for (let i = 0; i < flags.length; i++) flags[i] &= ~bit;
    S.outlines[bit] = [];
  }
  // hidden categories are not selected (they are not drawn)
  const codes = S.codes, hiddenCode = S.hiddenCode, all = S.gene !== null;
  const hit = mode === "remove"
    ? (i) => { flags[i] &= ~bit; }
    : (i) => { if (all || !hiddenCode[codes[i]]) flags[i] |= bit; };
  if (shape.poly) forEachInPolygon(xy, shape.poly, hit);
  else forEachInBox(xy, ...shape.box, hit);
  if (mode === "remove") S.outlines[bit] = [];
  else S.outlines[bit].push(shape);
  selectionChanged();
}

function selectCategory(c, add) {
  const code = c < 0 ? (S.codes instanceof Uint16Array ? 65535 : 255) : c;
  const bit = S.target, flags = S.flags, codes = S.codes;
  if (!add) for (let i = 0; i < flags.length; i++) flags[i] &= ~bit;
  for (let i = 0; i < flags.length; i++) if (codes[i] === code) flags[i] |= bit;
  S.outlines[bit] = [];
  selectionChanged();
}

function clearSelection(bits) {
  for (let i = 0; i < S.flags.length; i++) S.flags[i] &= ~bits;
  if (bits & A) S.outlines[A] = [];
  if (bits & B) S.outlines[B] = [];
  selectionChanged();
}

function selectionChanged() {
  let nA = 0, nB = 0;
  const f = S.flags;
  for (let i = 0; i < f.length; i++) {
    nA += f[i] & 1;
    nB += f[i] >> 1;
  }
  S.nA = nA;
  S.nB = nB;
  scatter.setSelection(f, nA + nB > 0);
  $("count-a").textContent = count(nA);
  $("count-b").textContent = count(nB);
  $("against").textContent = nB ? "A vs B" : "A vs the rest";
  $("annotate-go").disabled = nA === 0;
  scheduleRank();
}

let rankTimer = 0, rankAbort = null;

function scheduleRank() {
  clearTimeout(rankTimer);
  rankTimer = setTimeout(() => guard(rank), 60);
}

async function rank() {
  if (rankAbort) rankAbort.abort();
  if (S.nA === 0) {
    S.results = null;
    $("results").replaceChildren(el("p", { class: "hint" }, S.nB
      ? "Select cells into A too: the table compares A with B."
      : "Draw around some cells (lasso or box) to see the genes that set them apart."));
    $("results-info").textContent = "";
    $("download-tsv").disabled = true;
    return;
  }
  const a = toBitset(S.flags, A);
  let body = a;
  if (S.nB > 0) {
    body = new Uint8Array(2 * a.length);
    body.set(a);
    body.set(toBitset(S.flags, B), a.length);
  }
  rankAbort = new AbortController();
  const seed = S.meta.seed ?? 0;
  let res;
  try {
    res = await getJSON(`api/rank?top=${S.top}&seed=${seed}&direction=both`,
                        { method: "POST", body, signal: rankAbort.signal });
  } catch (e) {
    if (e instanceof ApiError) {  // no stale table under the message
      S.results = null;
      $("results").replaceChildren(el("p", { class: "hint error-text" }, e.message));
      $("results-info").textContent = "";
      $("download-tsv").disabled = true;
    }
    throw e;
  }
  S.results = res;
  const sampled = (n, s) => (s < n ? `${count(n)} (${count(s)} sampled)` : count(n));
  $("results-info").replaceChildren(
    `A: ${sampled(res.n_a, res.sampled_a)} cells vs ${S.nB ? "B" : "rest"}: ` +
    `${sampled(res.n_b, res.sampled_b)}` +
    (res.overlap ? ` (${count(res.overlap)} cells in both left out)` : "") +
    ` · at most ${count(res.cap)} cells per group (seed ${res.seed}) · ` +
    `${S.meta.lognorm ? "means of log1p(normalised counts)" : "means of the values"} · ` +
    `${fmt(res.ms, 1)} ms`);
  $("side-b").textContent = S.nB ? "higher in B" : "lower in A";
  showResults();
  $("download-tsv").disabled = false;
}

/** The table of the side chosen: the genes higher in A, or those higher in B (the rest). */
function shownResults() {
  const res = S.results;
  return S.side === "b" && res.genes_b ? { ...res, genes: res.genes_b } : res;
}

function showResults() {
  for (const b of document.querySelectorAll("[data-side]")) {
    b.classList.toggle("on", b.dataset.side === S.side);
  }
  if (!S.results) return;
  renderResults($("results"), shownResults(), {
    onGene: (g) => guard(() => colourByGene(g)),
    current: S.gene?.name,
    other: S.nB ? "B" : "rest",
  });
}

function downloadTSV() {
  if (!S.results) return;
  const blob = new Blob([resultsTSV(shownResults())], { type: "text/tab-separated-values" });
  const name = (S.nB ? "A-vs-B" : "A-vs-rest") + (S.side === "b" ? "-lower-in-A" : "");
  const a = el("a", { href: URL.createObjectURL(blob), download: `corvane-${name}.tsv` });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

// ---------------------------------------------------------------- markers and annotations

function updateMarkersButton() {
  const b = $("markers-go");
  b.disabled = !S.column;
  b.textContent = S.column ? `Markers of ${S.column.name}` : "Markers (choose a column)";
  $("markers").replaceChildren();
}

async function showMarkers() {
  const col = S.column;
  if (!col) return;
  let m = S.markers.get(col.name);
  if (!m) {
    m = await getJSON(`api/markers/${enc(col.name)}?top=10`);
    S.markers.set(col.name, m);
  }
  const colorOf = (name) => col.colors[col.levels.indexOf(name)] ?? "#ccc";
  renderMarkers($("markers"), m, colorOf, { onGene: (g) => guard(() => colourByGene(g)) });
}

async function annotate() {
  const column = $("annotate-column").value.trim();
  const label = $("annotate-label").value.trim();
  const body = toBitset(S.flags, A);
  const entry = await getJSON(`api/annotate?column=${enc(column)}&label=${enc(label)}`,
                              { method: "POST", body });
  S.meta = await getJSON("api/meta");
  S.markers.delete(entry.name ?? column);
  if (S.column?.name === (entry.name ?? column)) S.hidden = new Set();  // codes may shift
  fillColumns();
  await colourByColumn(entry.name ?? column);
  notify(`${count(S.nA)} cells labelled "${label}" in ${entry.name ?? column}.`);
}

function fillColumns() {
  const sel = $("column");
  const current = sel.value;
  sel.replaceChildren(el("option", { value: "" }, "(none)"),
    ...S.meta.columns.map((c) => el("option", { value: c.name },
      `${c.name} (${c.levels.length})${c.editable ? " ✎" : ""}`)));
  if (current) sel.value = current;
  $("annotate-columns").replaceChildren(...S.meta.columns.filter((c) => c.editable)
    .map((c) => el("option", { value: c.name })));
}

// ---------------------------------------------------------------- controls

function setTool(t) {
  S.tool = t;
  for (const b of document.querySelectorAll("[data-tool]")) {
    b.classList.toggle("on", b.dataset.tool === t);
  }
  $("plot").dataset.tool = t;
}

function setTarget(bit) {
  S.target = bit;
  for (const b of document.querySelectorAll("[data-target]")) {
    b.classList.toggle("on", Number(b.dataset.target) === bit);
  }
}

function wire() {
  for (const b of document.querySelectorAll("[data-tool]")) {
    b.addEventListener("click", () => setTool(b.dataset.tool));
  }
  for (const b of document.querySelectorAll("[data-target]")) {
    b.addEventListener("click", () => setTarget(Number(b.dataset.target)));
  }
  $("clear-a").addEventListener("click", () => clearSelection(A));
  $("clear-b").addEventListener("click", () => clearSelection(B));
  $("swap").addEventListener("click", () => {
    for (let i = 0; i < S.flags.length; i++) {
      const f = S.flags[i];
      S.flags[i] = ((f & A) << 1) | ((f & B) >> 1);
    }
    S.outlines = { 1: S.outlines[B], 2: S.outlines[A] };
    selectionChanged();
  });
  $("fit").addEventListener("click", () => scatter.fit());
  $("embedding").addEventListener("change", (e) => guard(() => loadEmbedding(e.target.value)));
  $("column").addEventListener("change", (e) => guard(() => colourByColumn(e.target.value)));
  $("top").addEventListener("change", (e) => {
    const v = Math.round(Number(e.target.value));
    S.top = Number.isFinite(v) && v > 0 ? v : 50;
    e.target.value = S.top;
    scheduleRank();
  });
  $("download-tsv").addEventListener("click", downloadTSV);
  for (const b of document.querySelectorAll("[data-side]")) {
    b.addEventListener("click", () => {
      S.side = b.dataset.side;
      showResults();
    });
  }
  $("markers-go").addEventListener("click", () => guard(showMarkers));
  $("annotate-form").addEventListener("submit", (e) => {
    e.preventDefault();
    guard(annotate);
  });
  new GeneSearch($("gene-search"), $("gene-list"), {
    search: (q) => guard(() => getJSON(`api/genes?q=${enc(q)}&limit=20`)),
    onPick: (name) => guard(() => colourByGene(name)),
  });
  window.addEventListener("keydown", (e) => {
    if (e.target.closest("input, select, textarea")) return;
    const k = e.key.toLowerCase();
    if (k === "escape") interaction.cancel();
    else if (k === "l") setTool("lasso");
    else if (k === "b") setTool("box");
    else if (k === "p" || k === "h") setTool("pan");
    else if (k === "f") scatter.fit();
  });
}

async function start() {
  wire();
  setTool("lasso");
  setTarget(A);
  const meta = await getJSON("api/meta");
  S.meta = meta;
  S.top = meta.top ?? 50;
  $("top").value = S.top;
  document.title = `${meta.title} · corvane view`;
  $("title").textContent = meta.title;
  $("summary").textContent = `${count(meta.n_cells)} cells · ${count(meta.n_genes)} genes`;
  $("annotations-link").href = withToken("api/annotations.tsv");
  const emb = $("embedding");
  emb.replaceChildren(...meta.embeddings.map((e) =>
    el("option", { value: e.key }, `${e.key}${e.ncols > 2 ? ` (${e.ncols} dims, first 2)` : ""}`)));
  emb.closest("label").hidden = meta.embeddings.length < 2;
  fillColumns();
  $("notes").replaceChildren(...(meta.notes || []).map((t) => el("li", {}, t)));
  $("notes").closest("section").hidden = !(meta.notes || []).length;
  if (!meta.embedding) {
    $("empty").hidden = false;
    $("empty").textContent = (meta.notes || []).find((t) => /embedding/.test(t)) ||
      "The data have no embedding (an obsm entry with two or more columns) to draw.";
    document.body.dataset.ready = "1";
    return;
  }
  emb.value = meta.embedding;
  await loadEmbedding(meta.embedding);
  await colourByColumn(meta.column ?? "");
  selectionChanged();
  document.body.dataset.ready = "1";
}

// for the browser tests and the frame-time measurement
window.corvaneView = {
  scatter,
  state: S,
  /** Viewport (client) coordinates of data point (x, y). */
  toClient(x, y) {
    const r = scatter.canvas.getBoundingClientRect();
    const [px, py] = scatter.toScreen(x, y);
    return [r.left + px, r.top + py];
  },
  /** Select the cells in {poly: [x0, y0, ...]} or {box: [x0, y0, x1, y1]} (data units). */
  select: (shape, mode = "replace") => applyShape(shape, mode),
  ready: guard(start).then(() => new Promise((r) => requestAnimationFrame(() => r(true)))),
  request,
};
