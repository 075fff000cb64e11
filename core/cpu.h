#pragma once

namespace dakro::cpu {

// Instruction sets the kernels can run on. The codes are the ones simd::backend() reports.
enum class Isa { Scalar = 0, Neon = 1, Avx2 = 2, Avx512 = 3 };

// The widest set this processor supports (fixed for the process).
Isa detected();
// The set the kernels use: detected(), unless capped by limit().
Isa active();
// Caps the kernels at `widest` (tests and benchmarks compare every path). A cap above what the
// processor has, or a set of another architecture, changes nothing; Scalar always applies. Safe
// to call and to read from any thread.
void limit(Isa widest);
// Whether limit(isa) makes the kernels run on `isa` itself.
bool available(Isa isa);

}  // namespace dakro::cpu
