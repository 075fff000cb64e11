// The AVX-512 kernels; x86-64 only, on other processors this file compiles to nothing.
#if defined(__x86_64__)

#include "core/kernels/kernels_isa.h"
#include "core/kernels/lanes_table.h"
#include "core/kernels/vec_avx512.h"
#include "core/kernels/vector_math_kernel.h"

namespace dakro::kernels {

// 32 vector registers. Matrix product: 12 rows x 32 columns, 24 accumulators, two B vectors and
// the A broadcast. Affine map: 6 rows x 32 columns, 24 accumulators, four W vectors and one x
// broadcast.
void install_avx512(KernelTable& table) {
    install_lanes<F32x16, F64x8, 12, 6, 4>(table);
    install_vector_math<F32x16, F64x8>(table);
    install_gelu_loss_lanes<cpu::Isa::Avx512, F32x16, F64x8>(table);
}

}  // namespace dakro::kernels

#endif  // defined(__x86_64__)
