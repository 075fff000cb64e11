/*
 * Tests LayerNorm: constructor checks, forward and backward checks, and bit-for-bit agreement on
 * every instruction-set path with LayerNormReference, a plain double-precision reference. Two
 * fixtures are built so that only ascending row sums and the stated grouping of the input-gradient
 * terms reproduce the reference bits. A separate test compares all three gradients with central
 * differences taken on a double-precision loss.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/autograd.h"
#include "nn/layer_norm.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// Rejected eps values include -0 and NaN, which both fail a greater-than-zero test, while
// +infinity passes. The scale starts at ones and the shift at zeros.
TEST(LayerNorm, ConstructorChecks) {
    expect_error<std::invalid_argument>([] { LayerNorm(0, 1e-5f); },
                                        "LayerNorm: normalized_shape must be greater than zero");
    for (float eps : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                      -std::numeric_limits<float>::infinity()}) {
        expect_error<std::invalid_argument>([&] { LayerNorm(4, eps); },
                                            "LayerNorm: eps must be greater than zero");
    }
    LayerNorm wide(4, std::numeric_limits<float>::infinity());
    EXPECT_EQ(values(wide.weight()), std::vector<float>(4, 1.0f));
    EXPECT_EQ(values(wide.bias()), std::vector<float>(4, 0.0f));
}

// The order: rank of at least 2, then Float32, then the last dimension. The parameters' dtype is
// checked at forward time, so replacing the bias with a Float64 tensor is refused on use.
TEST(LayerNorm, ForwardChecks) {
    LayerNorm norm(4, 1e-5f);
    expect_error<std::runtime_error>([&] { norm.forward(random_f32({4}, 1)); },
                                     "LayerNorm::forward: input must have at least 2 dimensions");
    expect_error<std::runtime_error>(
        [&] {
            norm.forward(Tensor::zeros({2, 4}, DType::Float64, Device::cpu()));
        },
        "LayerNorm::forward: input must be Float32");
    expect_error<std::runtime_error>(
        [&] {
            norm.forward(random_f32({2, 5}, 1));
        },
        "LayerNorm::forward: input last dimension does not match normalized_shape");
    LayerNorm odd(4, 1e-5f);
    odd.bias() = Tensor::zeros({4}, DType::Float64, Device::cpu());
    expect_error<std::runtime_error>(
        [&] {
            odd.forward(random_f32({2, 4}, 1));
        },
        "LayerNorm::forward: parameters must be Float32");
    EXPECT_EQ(norm.forward(random_f32({2, 3, 4}, 1)).shape(), Shape({2, 3, 4}));
}

// Equal values give xhat = 0, so each output is fma(0, w, b) = b = 0.25 exactly.
TEST(LayerNorm, RowOfEqualValuesGivesTheShift) {
    LayerNorm norm(3, 1e-5f);
    std::fill_n(norm.bias().data_as<float>(), 3, 0.25f);
    EXPECT_EQ(values(norm.forward(f32({1, 3}, {2.0f, 2.0f, 2.0f}))), std::vector<float>(3, 0.25f));
}

// How the input gradient groups its three terms: as stated, (N gw - S1) - xhat S2, or two
// regroupings that a fixture must tell apart from it.
enum class Grouping { Stated, SumsFirst, SlopeFirst };

// The layer written out plainly in double: statistics, the fused output step, and the input
// gradient (inv / N) * ((N gw - S1) - xhat S2).
struct LayerNormReference {
    // dw and db are float sums built row by row in ascending order, each row's term rounded to
    // float before it is added.
    std::vector<float> y, dx, dw, db;

    LayerNormReference(const std::vector<float>& x, const std::vector<float>& w,
                       const std::vector<float>& b, const std::vector<float>& g, size_t rows,
                       size_t n, float eps, Grouping grouping = Grouping::Stated)
        : y(rows * n), dx(rows * n), dw(n, 0.0f), db(n, 0.0f) {
        const double nd = static_cast<double>(n);
        for (size_t r = 0; r < rows; ++r) {
            const float* xr = &x[r * n];
            double sum = 0.0;
            for (size_t j = 0; j < n; ++j) sum += xr[j];
            const double mean = sum / nd;
            double sq = 0.0;
            for (size_t j = 0; j < n; ++j) sq += (xr[j] - mean) * (xr[j] - mean);
            // Computes 1 / sqrt(variance + eps) from a two-pass variance over the row.
            const double inv = 1.0 / std::sqrt(sq / nd + static_cast<double>(eps));
            double s1 = 0.0, s2 = 0.0;
            std::vector<double> xhat(n), gw(n);
            for (size_t j = 0; j < n; ++j) {
                xhat[j] = inv * (xr[j] - mean);
                y[r * n + j] = static_cast<float>(std::fma(xhat[j], double(w[j]), double(b[j])));
                const double dy = g[r * n + j];
                dw[j] += static_cast<float>(xhat[j] * dy);
                db[j] += g[r * n + j];
                gw[j] = dy * w[j];
                s1 += gw[j];
                s2 += gw[j] * xhat[j];
            }
            for (size_t j = 0; j < n; ++j) {
                // The three forms are the same in exact arithmetic and differ only in how they
                // round.
                const double t = grouping == Grouping::Stated ? (nd * gw[j] - s1) - xhat[j] * s2
                                 : grouping == Grouping::SumsFirst
                                     ? nd * gw[j] - (s1 + xhat[j] * s2)
                                     : (nd * gw[j] - xhat[j] * s2) - s1;
                dx[r * n + j] = static_cast<float>(inv / nd * t);
            }
        }
    }
};

class LayerNormIsa : public IsaTest {};

TEST_P(LayerNormIsa, MatchesPlainLoopsBitForBit) {
    // For [1, 1], xhat is 0 and the variance is 0, so eps alone keeps inv finite, at 1 /
    // sqrt(1e-5).
    for (const Shape& shape : {Shape{3, 5, 13}, Shape{19, 37}, Shape{1, 1}}) {
        const size_t n = shape[shape.ndim() - 1];
        const size_t rows = shape.numel() / n;
        LayerNorm norm(n, 1e-5f);
        const std::vector<float> w = random_values(n, 21), b = random_values(n, 22);
        std::copy(w.begin(), w.end(), norm.weight().data_as<float>());
        std::copy(b.begin(), b.end(), norm.bias().data_as<float>());
        Tensor x = random_f32(shape, 23, 3.0f);
        x.requires_grad_(true);
        const Tensor g = random_f32(shape, 24);
        Tensor y = norm.forward(x);
        y.backward(g);
        const LayerNormReference ref(values(x), w, b, values(g), rows, n, 1e-5f);
        expect_bits_equal(values(y), ref.y, "output");
        expect_bits_equal(values(x.grad()), ref.dx, "input gradient");
        expect_bits_equal(values(norm.weight().grad()), ref.dw, "scale gradient");
        expect_bits_equal(values(norm.bias().grad()), ref.db, "shift gradient");
    }
}

// Rounding to float hides most reorderings of a double sum, so every row here is a small value,
// 2^60, small values that vanish next to it, then -2^60: only the ascending sum gives a mean
// (and, for the gradient, an S1) of exactly the first value over N.
TEST_P(LayerNormIsa, RowSumsRunInAscendingOrder) {
    const size_t rows = 9, n = 13;
    std::vector<float> x(rows * n), g(rows * n);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t j = 0; j < n; ++j) {
            x[r * n + j] = static_cast<float>((r + j) % 5 + 1);
            g[r * n + j] = static_cast<float>((r + 2 * j) % 3 + 1);
        }
        // In row 0, x0 = 1 and the middle values are at most 5, far below the double spacing near
        // 2^60, so the ascending sum is exactly 1 and the mean is 1/13.
        x[r * n + 1] = g[r * n + 1] = 0x1p60f;
        x[r * n + n - 1] = g[r * n + n - 1] = -0x1p60f;
    }
    LayerNorm norm(n, 1e-5f);
    Tensor input = f32({rows, n}, x);
    input.requires_grad_(true);
    Tensor y = norm.forward(input);
    y.backward(f32({rows, n}, g));
    // A unit scale and zero shift match the layer's start values, shown in ConstructorChecks.
    const LayerNormReference ref(x, std::vector<float>(n, 1.0f), std::vector<float>(n, 0.0f), g,
                                 rows, n, 1e-5f);
    expect_bits_equal(values(y), ref.y, "output");
    expect_bits_equal(values(input.grad()), ref.dx, "input gradient");
}

// With every gw_j near 2^40 (g = 2^20, w = 2^20 + k/8), N gw_j and S1 are huge while their
// difference is small and exact, so any other grouping of the three terms rounds away low bits of
// the result.
TEST_P(LayerNormIsa, InputGradientKeepsTheGroupingOfItsTerms) {
    const size_t rows = 6, n = 13;
    LayerNorm norm(n, 1e-5f);
    std::vector<float> w(n);
    // For j = 1, k = 5, so w = 2^20 + 0.625; gradient rows are 2^20 times the row number plus one.
    for (size_t j = 0; j < n; ++j) w[j] = 0x1p20f + static_cast<float>((5 * j) % 7) * 0.125f;
    std::copy(w.begin(), w.end(), norm.weight().data_as<float>());
    const std::vector<float> x = random_values(rows * n, 61, 2.0f);
    std::vector<float> g(rows * n);
    for (size_t i = 0; i < g.size(); ++i) g[i] = 0x1p20f * static_cast<float>(i / n + 1);
    Tensor input = f32({rows, n}, x);
    input.requires_grad_(true);
    norm.forward(input).backward(f32({rows, n}, g));

    const std::vector<float> b(n, 0.0f);
    const LayerNormReference stated(x, w, b, g, rows, n, 1e-5f);
    expect_bits_equal(values(input.grad()), stated.dx, "input gradient");
    for (Grouping other : {Grouping::SumsFirst, Grouping::SlopeFirst}) {
        const LayerNormReference regrouped(x, w, b, g, rows, n, 1e-5f, other);
        // Checks the fixture itself: if a regrouping matched the stated form, the comparison above
        // could not detect a wrong grouping.
        EXPECT_NE(bits(regrouped.dx), bits(stated.dx))
            << "the fixture must tell the groupings apart";
    }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, LayerNormIsa, all_isa_paths, isa_test_name);

// The loss is the sum of g times y, so its derivatives are what backward(g) should produce for x,
// the scale and the shift.
TEST(LayerNorm, GradientsMatchCentralDifferences) {
    const size_t rows = 3, n = 5;
    const float eps = 1e-5f;
    LayerNorm norm(n, eps);
    const std::vector<float> w = random_values(n, 31), b = random_values(n, 32);
    std::copy(w.begin(), w.end(), norm.weight().data_as<float>());
    std::copy(b.begin(), b.end(), norm.bias().data_as<float>());
    Tensor x = random_f32({rows, n}, 33);
    x.requires_grad_(true);
    const Tensor g = random_f32({rows, n}, 34);
    norm.forward(x).backward(g);

    // The point packs x, then the scale, then the shift, and the finite-difference result is
    // sliced in the same order.
    std::vector<double> point = widen(values(x));
    point.insert(point.end(), w.begin(), w.end());
    point.insert(point.end(), b.begin(), b.end());
    const std::vector<float> gv = values(g);
    auto loss = [&](const std::vector<double>& p) {
        const double* xs = p.data();
        const double* ws = xs + rows * n;
        const double* bs = ws + n;
        double total = 0.0;
        for (size_t r = 0; r < rows; ++r) {
            double mean = 0.0, var = 0.0;
            for (size_t j = 0; j < n; ++j) mean += xs[r * n + j] / n;
            for (size_t j = 0; j < n; ++j)
                var += (xs[r * n + j] - mean) * (xs[r * n + j] - mean) / n;
            for (size_t j = 0; j < n; ++j) {
                const double y = (xs[r * n + j] - mean) / std::sqrt(var + eps) * ws[j] + bs[j];
                total += gv[r * n + j] * y;
            }
        }
        return total;
    };
    const std::vector<double> fd = central_differences(loss, point);
    const std::vector<float> dx = values(x.grad());
    expect_close(dx, {fd.begin(), fd.begin() + rows * n}, 1e-5, "dx");
    expect_close(values(norm.weight().grad()), {fd.begin() + rows * n, fd.end() - n}, 1e-5, "dW");
    expect_close(values(norm.bias().grad()), {fd.end() - n, fd.end()}, 1e-5, "dB");
    // Adding a constant to a row leaves its normalized output unchanged, so each row of dx must
    // sum to zero.
    for (size_t r = 0; r < rows; ++r) {
        double row_sum = 0.0;
        for (size_t j = 0; j < n; ++j) row_sum += dx[r * n + j];
        EXPECT_NEAR(row_sum, 0.0, 1e-5);
    }
}

// A Float64 [3, 4] gradient reports the dtype rather than the shape, so the dtype is checked
// first. The scale has no gradient afterwards, so the checks run before anything accumulates.
TEST(LayerNorm, BackwardChecksGradient) {
    LayerNorm norm(4, 1e-5f);
    const Tensor y = norm.forward(random_f32({2, 4}, 41));
    const auto node = y.grad_state()->grad_fn;
    ASSERT_EQ(node->inputs.size(), 3u);
    expect_error<std::runtime_error>(
        [&] {
            node->backward(Tensor::zeros({3, 4}, DType::Float64, Device::cpu()));
        },
        "LayerNorm backward: gradient must be Float32");
    expect_error<std::runtime_error>(
        [&] {
            node->backward(random_f32({4, 2}, 1));
        },
        "LayerNorm backward: gradient shape mismatch");
    EXPECT_FALSE(norm.weight().has_grad());
}

}  // namespace
}  // namespace dakro
