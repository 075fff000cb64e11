/*
 * Gives arm64 Advanced SIMD the same wrapper interface: F32x4 for four floats and F64x2 for two
 * doubles. With only two double lanes, each partial operation handles only lane 0. Lacking a
 * gather instruction, the index keeps the stride and count as plain integers, and the gather reads
 * two scalars.
 */
#pragma once

// Advanced SIMD vector types of arm64 (see core/kernels/vec.h). Include only from *_neon.cpp
// sources.

#include <arm_neon.h>

#include <cstddef>

namespace dakro::kernels {
namespace {

struct F32x4 {
    using type = float32x4_t;
    static constexpr size_t lanes = 4;

    static type zero() { return vdupq_n_f32(0.0f); }
    static type broadcast(float x) { return vdupq_n_f32(x); }
    static type load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, type v) { vst1q_f32(p, v); }
    static type add(type a, type b) { return vaddq_f32(a, b); }
    static type sub(type a, type b) { return vsubq_f32(a, b); }
    static type mul(type a, type b) { return vmulq_f32(a, b); }
    static type div(type a, type b) { return vdivq_f32(a, b); }
    static type sqrt(type a) { return vsqrtq_f32(a); }
    // vfmaq takes the addend first, so the arguments are reordered to give a * b + c as on x86.
    static type fma(type a, type b, type c) { return vfmaq_f32(c, a, b); }
    // Lanes where a > b take a and all others take b, so a NaN in either operand or two equal
    // zeros give b, as the x86 max instructions do.
    static type max(type a, type b) { return vbslq_f32(vcgtq_f32(a, b), a, b); }
};

struct F64x2 {
    using type = float64x2_t;
    // No gather instruction: the index is the stride and count, read lane by lane.
    struct index_type {
        size_t stride, count;
    };
    static constexpr size_t lanes = 2;

    static type zero() { return vdupq_n_f64(0.0); }
    static type broadcast(double x) { return vdupq_n_f64(x); }
    static type load(const double* p) { return vld1q_f64(p); }
    static void store(double* p, type v) { vst1q_f64(p, v); }
    static void store_partial(double* p, type v, size_t n) {
        // Only lane 0 is ever written, and n = 0 writes nothing.
        if (n > 0) p[0] = vgetq_lane_f64(v, 0);
    }
    static type widen(const float* p) { return vcvt_f64_f32(vld1_f32(p)); }
    static type widen_partial(const float* p, size_t n) {
        // Reads at most p[0], and lane 1 stays 0.0.
        return vsetq_lane_f64(n > 0 ? static_cast<double>(p[0]) : 0.0, zero(), 0);
    }
    static void round_store(float* p, type v) { vst1_f32(p, vcvt_f32_f64(v)); }
    static void round_store_partial(float* p, type v, size_t n) {
        if (n > 0) p[0] = static_cast<float>(vgetq_lane_f64(v, 0));
    }
    static void add_rounded(float* p, type v) {
        vst1_f32(p, vadd_f32(vld1_f32(p), vcvt_f32_f64(v)));
    }
    static index_type index(size_t stride, size_t count) { return {stride, count}; }
    static type gather(const float* p, index_type index) {
        // With count of 1 or less, lane 1 rereads p[0] rather than p[stride], matching the zero
        // offsets of the x86 index. vdup fills both lanes with p[0] before lane 1 is replaced.
        const float second = index.count > 1 ? p[index.stride] : p[0];
        return vcvt_f64_f32(vset_lane_f32(second, vdup_n_f32(p[0]), 1));
    }
    static type add(type a, type b) { return vaddq_f64(a, b); }
    static type sub(type a, type b) { return vsubq_f64(a, b); }
    static type mul(type a, type b) { return vmulq_f64(a, b); }
    static type div(type a, type b) { return vdivq_f64(a, b); }
    static type sqrt(type a) { return vsqrtq_f64(a); }
    static type fma(type a, type b, type c) { return vfmaq_f64(c, a, b); }
};

}  // namespace
}  // namespace dakro::kernels
