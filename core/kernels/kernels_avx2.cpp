// The AVX2 + FMA kernels; x86-64 only, on other processors this file compiles to nothing.
#if defined(__x86_64__)

#include "core/kernels/kernels_isa.h"
#include "core/kernels/lanes_table.h"
#include "core/kernels/vec_avx2.h"
#include "core/kernels/vector_math_kernel.h"

namespace dakro::kernels {

// 16 vector registers. Matrix product: 6 rows x 16 columns, 12 accumulators, two B vectors and
// one A broadcast. Affine map: 6 rows x 8 columns, 12 accumulators, two W vectors and one x
// broadcast.
void install_avx2(KernelTable& table) {
    install_lanes<F32x8, F64x4, 6, 6, 2>(table);
    install_vector_math<F32x8, F64x4>(table);
    install_gelu_loss_lanes<cpu::Isa::Avx2, F32x8, F64x4>(table);
}

}  // namespace dakro::kernels

#endif  // defined(__x86_64__)
