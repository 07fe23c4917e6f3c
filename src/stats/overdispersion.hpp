#pragma once

#include <cstdint>

namespace corvane {

// Per-gene overdispersion score: how far a gene's variance lies above the variance typical for
// genes of its mean, as -ln of the upper tail of an F(nobs, nobs) variance ratio.
//
// Inputs (flat, gene i at position i)
//   mean[ngenes]   float64 mean expression
//   var[ngenes]    float64 variance
//   nobs[ngenes]   int64 observations behind mean and variance
// Equal lengths are checked by the caller.
//
// A gene is usable when nobs >= 3 and its mean and variance are finite and > 0. Over the n
// usable genes, sorted by x = ln mean (y = ln var), a local linear trend with tricube weights
// is fitted at 200 evenly spaced positions between the smallest and the largest x, each from
// the s = trunc(0.3 n) consecutive points around the position; a gene's trend value t is the
// linear interpolation of that grid (clamped at both ends). With w = 1 / (exp(y - t) + 1) and
// a = 0.5 nobs the score is -ln I_w(a, a): ln 2 for a gene on its trend, larger above it.
// A window whose weighted points share one x (ties of equal means, such as every gene seen once)
// fits their weighted mean; a window whose points all lie at one distance from its position
// (every tricube weight 0) weights them equally.
//
// Outputs, the caller's buffers of ngenes doubles, every element written at each gene's own
// index:
//   scores[i]:
//   - unusable genes, and every gene when n <= 10: +0.0
//   - exp(y - t) overflowing (w == 0): exactly 700; w rounding to 1: -0.0
//   - a score that comes out infinite or NaN: +0.0
//   trend[i] (nullptr: not wanted): exp(t), the variance the fitted trend gives at the gene's
//   mean, for usable genes when n > 10; NaN for the others. The scores do not depend on it.
// An infinite mean or variance would put NaN on the trend grid, so it makes a gene unusable.
//
// Accuracy: the score is -ln I_w(a, a) to within 5e-10 relative for nobs up to 2^31 - 1. Below
// nobs = 65536 it is the continued fraction (which converges there) times the log-gamma
// prefactor; from there on the prefactor is computed without cancellation and w within
// 3 / sqrt(a) of 1/2 is integrated directly, since the fraction would need ~a^(1/3) rounds.
//
// Complexity O(G + n log n + 200 s) plus one continued fraction (at most 300 rounds) or one
// 24-point quadrature per usable gene; O(n) working storage. Sequential, deterministic: the same
// inputs give the same bits.
void overdispersion(const double* mean, const double* var, const std::int64_t* nobs,
                    std::int64_t ngenes, double* scores, double* trend = nullptr);

}  // namespace corvane
