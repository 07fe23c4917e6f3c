// The panels: legend, gene search, results table, markers. Plain DOM; every panel gets its
// data and callbacks from main.js and holds no state of the page.

import { NO_LABEL, rampCSS } from "./colors.js";

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(e.dataset, v);
    else if (k === "style") e.style.cssText = v;
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c !== null && c !== undefined && c !== false) e.append(c);
  }
  return e;
}

export function fmt(v, digits = 3) {
  if (v === null || v === undefined) return "–";  // not finite on the server
  if (!Number.isFinite(v)) return String(v);
  if (v === 0) return "0";
  const a = Math.abs(v);
  if (a >= 1000 || a < 1e-3) return v.toExponential(2);
  return v.toFixed(a >= 100 ? 1 : digits);
}

export const count = (n) => n.toLocaleString("en-US");

const LEGEND_MAX = 400;

/** Legend of a categorical column. `col` is its /api/meta entry; `noLabel` the number of
 * cells without a label. A click hides or shows a category; shift-click adds its cells to
 * the selection, ctrl/cmd-click makes them the selection. */
export function renderLegend(box, col, noLabel, hidden, { onToggle, onSelect, onShowAll }) {
  const items = col.levels.map((name, c) => ({ name, c, n: col.counts[c], color: col.colors[c] }));
  if (noLabel > 0) items.push({ name: "(no label)", c: -1, n: noLabel, color: NO_LABEL });
  // thousands of levels: the largest ones, and a note of how many more
  const more = items.length - LEGEND_MAX;
  if (more > 0) items.sort((a, b) => b.n - a.n).splice(LEGEND_MAX);
  const rows = items.map(({ name, c, n, color }) =>
    el("li", {
      class: hidden.has(c) ? "off" : null,
      dataset: { code: c },
      title: "click: hide or show · shift-click: add to the selection · ctrl/cmd-click: select",
      onclick: (e) => {
        if (e.shiftKey || e.ctrlKey || e.metaKey) onSelect(c, e.shiftKey);
        else onToggle(c);
      },
    },
    el("span", { class: "swatch", style: `background:${color}` }),
    el("span", { class: "name" }, name),
    el("span", { class: "n" }, count(n))));
  box.replaceChildren(...[
    el("div", { class: "legend-head" },
      el("span", {}, `${col.name}: ${col.levels.length} categories`),
      hidden.size ? el("button", { class: "link", onclick: onShowAll }, "show all") : null),
    el("ul", { class: "legend" }, rows),
    more > 0 ? el("p", { class: "hint" }, `and ${count(more)} smaller categories`) : null,
    el("p", { class: "hint" }, "Click to hide or show; shift-click adds a category to the " +
       "selection, ctrl/cmd-click selects it."),
  ].filter(Boolean));
}

/** Legend of a gene's values: the scale from 0 to its maximum. */
export function renderGeneLegend(box, gene, { onClose }) {
  box.replaceChildren(
    el("div", { class: "legend-head" },
      el("span", { class: "gene-name" }, gene.name),
      el("button", { class: "link", onclick: onClose, title: "colour by the column again" },
         "back to column")),
    el("div", { class: "ramp", style: `background:${rampCSS()}` }),
    el("div", { class: "ramp-scale" }, el("span", {}, gene.min ? `min ${fmt(gene.min)}` : "0"),
       el("span", { class: "max" }, `max ${fmt(gene.max)}`)),
    el("p", { class: "hint" }, gene.min
      ? "Values from the minimum to the maximum (the data hold negative values). Higher " +
        "values are drawn on top."
      : gene.max > 0 ? "Grey: not expressed. Higher values are drawn on top."
        : "This gene is zero in every cell."));
}

/** Completion over gene names and IDs. `search(q)` resolves to [{name, id}]; `onPick(name)`
 * colours by the gene. */
export class GeneSearch {
  constructor(input, list, { search, onPick }) {
    this.input = input;
    this.list = list;
    this.items = [];
    this.active = -1;
    this.timer = 0;
    this.seq = 0;
    this.onPick = onPick;
    input.addEventListener("input", () => {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.update(search), 120);
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        if (!this.items.length) return;
        const d = e.key === "ArrowDown" ? 1 : -1;
        this.active = (this.active + d + this.items.length) % this.items.length;
        this.draw();
      } else if (e.key === "Enter") {
        e.preventDefault();
        const q = input.value.trim();
        const pick = this.items[this.active] ?? this.items[0];
        // an exact name or ID typed in full is taken as it is, even before completion
        const name = pick && (this.active >= 0 || [pick.name, pick.id].some(
          (s) => s && s.toLowerCase() === q.toLowerCase())) ? pick.name : q;
        if (name) this.pick(name);
      } else if (e.key === "Escape") {
        this.close();
      }
    });
    input.addEventListener("blur", () => setTimeout(() => this.close(), 150));
  }

  async update(search) {
    const q = this.input.value.trim();
    const seq = ++this.seq;
    if (!q) return this.close();
    const items = await search(q);
    if (seq !== this.seq) return;  // a newer query answered first
    this.items = items || [];
    this.active = -1;
    this.draw();
  }

  draw() {
    this.list.replaceChildren(...this.items.map((g, i) =>
      el("li", { class: i === this.active ? "active" : null,
                 onmousedown: (e) => { e.preventDefault(); this.pick(g.name); } },
         el("span", {}, g.name), g.id && g.id !== g.name ? el("small", {}, g.id) : null)));
    this.list.hidden = this.items.length === 0;
  }

  pick(name) {
    this.close();
    this.input.value = name;
    this.onPick(name);
  }

  close() {
    this.seq++;
    this.items = [];
    this.active = -1;
    this.list.hidden = true;
  }
}

/** The ranking table; a click on a row calls onGene(name). `other` names the second group
 * ("B" or "rest"). */
export function renderResults(box, res, { onGene, current, other = "B" }) {
  const titles = {
    gene: "Gene", mean_a: "Mean A", mean_b: `Mean ${other}`, diff: "Diff", frac_a: "Frac A",
    frac_b: `Frac ${other}`,
  };
  const tips = {
    mean_a: "mean over the sampled cells of A", mean_b: `mean over the sampled cells of ${other}`,
    diff: `mean A − mean ${other}`, frac_a: "fraction of the sampled cells of A expressing it",
    frac_b: `fraction of the sampled cells of ${other} expressing it`,
  };
  const head = el("tr", {}, Object.entries(titles).map(([k, t]) =>
    el("th", { title: tips[k] ?? null }, t)));
  const rows = res.genes.map((g) =>
    el("tr", { class: g.name === current ? "current" : null, dataset: { gene: g.name },
               title: "colour the cells by " + g.name + (g.id ? ` (${g.id})` : ""),
               onclick: () => onGene(g.name) },
      el("td", { class: "gene" }, g.name),
      el("td", {}, fmt(g.mean_a)), el("td", {}, fmt(g.mean_b)),
      el("td", { class: g.diff >= 0 ? "up" : "down" }, fmt(g.diff)),
      el("td", {}, pct(g.frac_a)), el("td", {}, pct(g.frac_b))));
  box.replaceChildren(el("table", { class: "results" }, el("thead", {}, head),
                         el("tbody", {}, rows)));
}

const pct = (f) => (f === null || f === undefined ? "–"
  : (100 * f).toFixed(f >= 0.995 || f === 0 ? 0 : 1) + "%");

/** The whole ranking as tab-separated text (full precision). */
export function resultsTSV(res) {
  const cols = ["name", "id", "mean_a", "mean_b", "diff", "frac_a", "frac_b"];
  const lines = [cols.join("\t")];
  for (const g of res.genes) lines.push(cols.map((c) => g[c] ?? "").join("\t"));
  return lines.join("\n") + "\n";
}

/** One-vs-rest markers per group; a click on a gene colours by it. */
export function renderMarkers(box, markers, colorOf, { onGene }) {
  box.replaceChildren(...markers.groups.map((grp) =>
    el("div", { class: "marker-group" },
      el("div", { class: "marker-head" },
        el("span", { class: "swatch", style: `background:${colorOf(grp.name)}` }),
        el("b", {}, grp.name), el("small", {}, ` ${count(grp.n)} cells`)),
      el("div", { class: "chips" }, grp.genes.map((g) =>
        el("button", { class: "chip", title: `difference ${fmt(g.diff)}, score ${fmt(g.score)}`,
                       onclick: () => onGene(g.name) }, g.name))))));
}
