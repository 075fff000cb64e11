#pragma once

// Fills a kernel table from one float and one double vector type: the vector kernels written
// once over the types, instantiated for one instruction set. Included only by the
// per-instruction-set sources, which choose the register blocks that fit their register file.

#include <cstddef>

#include "core/cpu.h"
#include "core/kernels/affine_kernel.h"
#include "core/kernels/attention_kernel.h"
#include "core/kernels/gelu_kernel.h"
#include "core/kernels/gemm_kernel.h"
#include "core/kernels/kernel_table.h"
#include "core/kernels/layer_norm_kernel.h"
#include "core/kernels/loss_kernel.h"
#include "core/kernels/optimizer_kernel.h"
#include "core/kernels/row_kernel.h"

namespace dakro::kernels {
namespace {

// GemmRows: rows of the single-precision register block (two float vectors wide).
// AffineRows x AffineVectors: the double-precision register block, in rows and double vectors.
template <class F32, class F64, size_t GemmRows, size_t AffineRows, size_t AffineVectors>
void install_lanes(KernelTable& table) {
    table.accumulate_row = accumulate_row_lanes<F32>;
    table.gemm_accumulate = gemm_blocked<RegisterKernel<F32, GemmRows>>;
    using Affine = AffineBlock<F64, AffineRows, AffineVectors>;
    table.affine_f64 = affine_blocked<F64, Affine>;
    table.layer_norm_forward = layer_norm_forward_lanes<F64>;
    table.layer_norm_backward = layer_norm_backward_lanes<F64>;
    install_optimizer_lanes<F32>(table);
    install_attention_lanes<F32, F64, Affine>(table);
}

// The kernels that call the erf, exp and expf entries of their own set's table, Isa: the GELU and
// the softmax rows of the loss.
template <cpu::Isa Isa, class F32, class F64>
void install_gelu_loss_lanes(KernelTable& table) {
    table.gelu = gelu_lanes<F64, Isa>;
    table.softmax_row_sums = softmax_row_sums_lanes<F32, F64, Isa>;
    table.softmax_rows_scaled = softmax_rows_scaled_lanes<F32, Isa>;
}

}  // namespace
}  // namespace dakro::kernels
