#pragma once

// Installers of the per-instruction-set sources: each overwrites the entries of `table` that its
// set has a vector version of. kernel_table.cpp calls them once, for the table of their set only.

#include "core/kernels/kernel_table.h"

namespace dakro::kernels {

#if defined(__x86_64__)
void install_avx2(KernelTable& table);    // kernels_avx2.cpp
void install_avx512(KernelTable& table);  // kernels_avx512.cpp
#elif defined(__aarch64__)
void install_neon(KernelTable& table);  // kernels_neon.cpp
#endif

}  // namespace dakro::kernels
