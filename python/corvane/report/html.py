"""``report.html``: the whole report as one self-contained page.

The page holds the run's parameters, the notes, every table with its legend, the pictures
(embedded as ``data:`` URIs) and links to the TSV files beside it. It loads nothing else: no
scripts, fonts or style sheets from elsewhere, so it opens offline in any browser and can be
mailed on its own (the links to the TSV files then lead nowhere, the rest stays whole).
"""

from __future__ import annotations

import base64
import html
import pathlib
import platform
from importlib.metadata import version

from .run import Report
from .tables import Table, header, tables

__all__ = ["HTML_FILE", "render_html", "write_html"]

HTML_FILE = "report.html"

_STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 96em;
       padding: 0 1em; color: #1a1a1a; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin: 1.6em 0 0.4em; }
table { border-collapse: collapse; margin: 0.3em 0; }
th, td { padding: 0.15em 0.7em; border-bottom: 1px solid #ddd; text-align: left;
         vertical-align: top; }
th { border-bottom: 2px solid #888; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td { white-space: nowrap; }
p.legend { color: #555; font-size: 0.9em; margin: 0.2em 0 0; max-width: 60em; }
p.header { color: #333; }
ul.notes li { color: #8a4b00; }
figure { margin: 1em 0; }
figure img { max-width: 100%; height: auto; border: 1px solid #eee; }
figcaption { color: #555; font-size: 0.9em; }
div.pair { display: flex; flex-wrap: wrap; gap: 0 2em; align-items: flex-start; }
div.pair > section { flex: 0 1 auto; min-width: 0; overflow-x: auto; }
div.pair > figure { flex: 1 1 26em; max-width: 48em; margin-top: 2.6em; }
figure.wide { max-width: none; }
"""

# what each picture shows, under it
_CAPTIONS = {
    "mean_variance.png": "Each gene's mean against its variance; the line is the trend the "
                         "overdispersion scores were measured against; the most overdispersed "
                         "genes are named.",
    "markers_heatmap.png": "Group means of each group's top markers, scaled per gene to its "
                           "highest group.",
    "embedding.png": "The cells on the embedding, coloured by group, each group named just "
                     "above its centre.",
    "qc_violins.png": "Per cell: total counts, genes detected and the mitochondrial share "
                      "(left out when no gene is mitochondrial), for all cells and per group "
                      "(violins: the distribution; black bar: the median).",
    "markers_dotplot.png": "Top markers of each group (rows: the group each gene was picked "
                           "for): dot size the fraction of the group's cells storing the gene, "
                           "colour its mean scaled to its highest group.",
    "volcano.png": "Every gene of the comparison: log2 fold change against -log10 of the "
                   "adjusted p-value (below 1e-300 drawn at 300); the strongest genes each "
                   "way are named; triangles on the edges: genes whose fold change lies beyond "
                   "the axis (mostly genes absent from one group).",
    "viewer_order.png": "The viewer's display order: each group's cells joined in order, "
                        "within each connected piece of the group.",
}


def _e(text: object) -> str:
    return html.escape(str(text), quote=True)


def _table(t: Table) -> str:
    def cells(tag: str, values: list[str]) -> str:
        return "".join(f'<{tag}{" class=\"num\"" if right else ""}>{_e(v)}</{tag}>'
                       for v, right in zip(values, t.right))

    rows = "\n".join(f"<tr>{cells('td', r)}</tr>" for r in t.rows)
    legend = f'<p class="legend">{_e(t.legend)}</p>' if t.legend else ""
    return (f"<section>\n<h2>{_e(t.title)}</h2>\n<table>\n<thead><tr>{cells('th', t.columns)}"
            f"</tr></thead>\n<tbody>\n{rows}\n</tbody>\n</table>\n{legend}\n</section>")


# pictures as wide as the page, drawn under their table
_WIDE = ("markers_dotplot.png",)


def _figure(f: pathlib.Path, wide: bool = False) -> str:
    data = base64.b64encode(f.read_bytes()).decode("ascii")
    caption = _CAPTIONS.get(f.name, "")
    klass = ' class="wide"' if wide else ""
    return (f'<figure{klass}>\n<img src="data:image/png;base64,{data}" alt="{_e(f.name)}">'
            f"\n<figcaption>{_e(f.name)}: {_e(caption)}</figcaption>\n</figure>")


def _parameters(r: Report) -> list[tuple[str, str]]:
    o = r.options
    n, g = r.data.shape
    return [
        ("input", r.data.source), ("cells x genes", f"{n} x {g}"),
        ("stored values", str(int(r.data.X.nnz))), ("value type", str(r.data.X.dtype)),
        ("log1p", "on" if r.lognorm else "off"),
        ("normalised to", f"{r.target_sum:.6g} per cell" if r.target_sum is not None
         else "no"), ("threads", str(r.threads)),
        ("groups", r.group_column or "none"), ("embedding", r.embedding_key or "none"),
        ("compared", " vs ".join(r.compared) if r.compared else "none"),
        ("top genes", str(o.top)), ("subsample", str(o.subsample)), ("seed", str(o.seed)),
        ("corvane", version("corvane")), ("Python", platform.python_version()),
    ]


def render_html(r: Report, files: list[pathlib.Path]) -> str:
    """The page for report ``r`` whose files (TSV and PNG) are ``files``."""
    params = "\n".join(f"<tr><th>{_e(k)}</th><td>{_e(v)}</td></tr>"
                       for k, v in _parameters(r))
    notes = "".join(f"<li>{_e(n)}</li>" for n in r.notes)
    parts = [f'<p class="header">{_e(header(r))}</p>',
             f"<section>\n<h2>Parameters</h2>\n<table>\n{params}\n</table>\n</section>"]
    if notes:
        parts.append(f'<section>\n<h2>Notes</h2>\n<ul class="notes">{notes}</ul>\n</section>')
    pictures = {f.name: f for f in files if f.suffix == ".png"}
    for t in tables(r):
        beside = pictures.pop(t.figure, None) if t.figure else None
        if beside is None:
            parts.append(_table(t))
        elif beside.name in _WIDE:  # too wide to share the width: under its table
            parts.append(f"{_table(t)}\n{_figure(beside, wide=True)}")
        else:  # the picture beside its table
            parts.append(f'<div class="pair">\n{_table(t)}\n{_figure(beside)}\n</div>')
    parts += [_figure(f) for f in pictures.values()]
    links = "".join(f'<li><a href="{_e(f.name)}">{_e(f.name)}</a></li>'
                    for f in files if f.suffix in (".tsv", ".h5ad"))
    parts.append(f"<section>\n<h2>Files</h2>\n<p>Every result in full, tab-separated, beside "
                 f"this page:</p>\n<ul>{links}</ul>\n</section>")
    title = f"corvane report: {r.data.source}"
    body = "\n".join(parts)
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{_e(title)}</title>\n<style>{_STYLE}</style>\n</head>\n<body>\n"
            f"<h1>{_e(title)}</h1>\n{body}\n</body>\n</html>\n")


def write_html(r: Report, folder: pathlib.Path, files: list[pathlib.Path]) -> pathlib.Path:
    """Write ``report.html`` into ``folder`` beside ``files``; returns its path."""
    path = folder / HTML_FILE
    path.write_text(render_html(r, files), encoding="utf-8")
    return path
