#pragma once

namespace dakro::cpu {

// Instruction sets the kernels can run on, narrowest first.
enum class Isa { Scalar = 0, Avx2 = 1, Avx512 = 2, Neon = 3 };

// The widest set this processor supports (fixed for the process).
Isa detected();
// The set the kernels use: detected(), unless capped by limit().
Isa active();
// Caps the kernels at `widest` (tests and benchmarks compare every path); a cap above what the
// processor has changes nothing.
void limit(Isa widest);

}  // namespace dakro::cpu
