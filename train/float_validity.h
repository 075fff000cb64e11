#pragma once

#include <cmath>

// The three classes a single-precision setting is checked against. NaN and the infinities fail
// all three.
namespace dakro {

// Finite and > 0: positive subnormals pass, +0 and -0 fail.
inline bool is_finite_positive(float x) { return std::isfinite(x) && x > 0.0f; }

// In [0, 1): -0 passes.
inline bool is_in_unit_interval(float x) { return x >= 0.0f && x < 1.0f; }

// Finite and >= 0: +0 and -0 pass.
inline bool is_finite_non_negative(float x) { return std::isfinite(x) && x >= 0.0f; }

}  // namespace dakro
