// Palettes: 256 x rows RGBA bytes for the renderer's palette texture, indexed by a cell's code.

export const NO_LABEL = "#c8c8c8";
export const ZERO = "#dcdcdc";
// The continuous scale for gene values, from low to high (code 0, no expression, is ZERO).
const RAMP = ["#fbe7a1", "#f8b05a", "#ec6a3a", "#c8334b", "#8a1660", "#3d0b57"];

export function rgb(hex) {
  const v = parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

/** Palette of a categorical column: entry c is level c's colour (alpha 0 when `hidden` has
 * c); the no-label code (255 for one byte, 65535 for two) is grey, hidden when `hidden` has
 * -1. */
export function categoricalPalette(colors, wide, hidden) {
  const size = wide ? 65536 : 256;
  const out = new Uint8Array(size * 4);
  colors.forEach((hex, c) => {
    const [r, g, b] = rgb(hex);
    out.set([r, g, b, hidden.has(c) ? 0 : 255], 4 * c);
  });
  const [r, g, b] = rgb(NO_LABEL);
  out.set([r, g, b, hidden.has(-1) ? 0 : 255], 4 * (size - 1));
  return out;
}

/** The colour of a value on the continuous scale, t in [0, 1]. */
export function rampColor(t) {
  const s = Math.min(1, Math.max(0, t)) * (RAMP.length - 1);
  const i = Math.min(RAMP.length - 2, Math.floor(s));
  const a = rgb(RAMP[i]), b = rgb(RAMP[i + 1]), f = s - i;
  return a.map((v, j) => Math.round(v + (b[j] - v) * f));
}

/** Palette of quantised gene values: code 0 (not expressed) grey and codes 1..255 along the
 * ramp; with `signed` (data with negative values, code 0 is the minimum) all along the ramp. */
export function valuePalette(signed = false) {
  const out = new Uint8Array(256 * 4);
  for (let c = 0; c < 256; c++) {
    out.set([...(signed ? rampColor(c / 255) : c ? rampColor((c - 1) / 254) : rgb(ZERO)), 255],
            4 * c);
  }
  return out;
}

/** A CSS linear-gradient of the ramp, for the legend. */
export function rampCSS() {
  return `linear-gradient(to right, ${RAMP.join(", ")})`;
}
