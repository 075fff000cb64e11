/*
 * Checks matmul across every ISA path and a table of shape combinations. Each product is compared
 * bit for bit against a plain batched loop that uses one fma chain per element. Further tests
 * cover the vector-by-vector dot product, when an autograd node is attached and what it
 * references, and the order and exact text of each argument error. The shape table includes vector
 * operands, broadcast batch dimensions and zero sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "core/autograd.h"
#include "core/cpu.h"
#include "core/ops.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

const Device cpu_device = Device::cpu();

using testing::bits;
using testing::isa_name;
using testing::isa_paths;

// Fills a new Float32 tensor with seeded values; for zero-element shapes the copy is skipped.
Tensor random_tensor(const Shape& shape, uint32_t seed) {
    Tensor t(shape, DType::Float32, cpu_device);
    const std::vector<float> values = testing::random_values(t.numel(), seed, 1.0f, 6);
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(float));
    return t;
}

// Plain batched product: operands as [batch..., rows, cols] with a vector a taken as one row and
// a vector b as one column; batch dimensions right-aligned, a size 1 read at 0. Each element is
// acc = +0.0, then acc = fma(A[i][k], B[k][j], acc) for k ascending.
std::vector<float> reference(const Tensor& a, const Tensor& b, const std::vector<size_t>& batch) {
    // A vector a becomes one row [1, K] and a vector b becomes one column [K, 1]. The flat output
    // order does not depend on the dropped size-1 dimensions, so it can be compared with the
    // result directly.
    std::vector<size_t> ad = a.shape().dimensions(), bd = b.shape().dimensions();
    if (ad.size() == 1) ad.insert(ad.begin(), 1);
    if (bd.size() == 1) bd.push_back(1);
    const size_t M = ad[ad.size() - 2], K = ad.back(), N = bd.back();
    const std::vector<size_t> a_batch(ad.begin(), ad.end() - 2), b_batch(bd.begin(), bd.end() - 2);
    size_t count = 1;
    // batch is the broadcast of both operands' batch dimensions; empty gives count 1, and a 0 in
    // it gives count 0 and no output.
    for (size_t d : batch) count *= d;
    // Offset of the matrix an operand contributes to batch coordinates `coords`.
    auto matrix_start = [&](const std::vector<size_t>& own, const std::vector<size_t>& coords) {
        size_t offset = 0;
        // Each operand's batch rank is at most the broadcast rank, so shift never underflows.
        const size_t shift = coords.size() - own.size();
        for (size_t d = 0; d < own.size(); ++d) {
            offset = offset * own[d] + (own[d] == 1 ? 0 : coords[d + shift]);
        }
        return offset;
    };
    std::vector<float> out(count * M * N);
    const float* A = a.data_as<float>();
    const float* B = b.data_as<float>();
    for (size_t w = 0; w < count; ++w) {
        std::vector<size_t> coords(batch.size());
        // Splits the flat batch index with the last dimension fastest: for batch {6, 4}, w = 9
        // gives coords (2, 1).
        for (size_t d = batch.size(), rest = w; d-- > 0;) {
            coords[d] = rest % batch[d];
            rest /= batch[d];
        }
        const float* Aw = A + matrix_start(a_batch, coords) * M * K;
        const float* Bw = B + matrix_start(b_batch, coords) * K * N;
        for (size_t i = 0; i < M; ++i) {
            for (size_t j = 0; j < N; ++j) {
                float acc = 0.0f;
                // Ascending k from +0; with K = 0 each element stays +0.
                for (size_t k = 0; k < K; ++k) acc = std::fma(Aw[i * K + k], Bw[k * N + j], acc);
                out[(w * M + i) * N + j] = acc;
            }
        }
    }
    return out;
}

// Operand shapes, the expected result shape, and the broadcast batch dimensions passed to
// reference.
struct ProductCase {
    Shape a, b, result;
    std::vector<size_t> batch;
};

// Lets gtest print a case as "a x b" instead of as raw bytes.
void PrintTo(const ProductCase& c, std::ostream* os) {
    *os << c.a.to_string() << " x " << c.b.to_string();
}

// Builds test-name pieces: {2, 3} becomes "2_3", and rank 0 becomes "scalar".
std::string dims_name(const Shape& s) {
    std::string out;
    for (size_t d : s.dimensions()) {
        if (!out.empty()) out += '_';
        out += std::to_string(d);
    }
    return out.empty() ? "scalar" : out;
}

using Product = testing::OnIsaPath<std::tuple<cpu::Isa, ProductCase>>;

TEST_P(Product, ShapeAndEveryElementOfTheFusedChain) {
    const ProductCase& pc = std::get<1>(GetParam());
    const Tensor a = random_tensor(pc.a, 7), b = random_tensor(pc.b, 8);
    // A copy of a, used to check that matmul does not write into its operand.
    const std::vector<float> a_before(a.data_as<float>(), a.data_as<float>() + a.numel());

    const Tensor r = matmul(a, b);

    EXPECT_EQ(r.shape(), pc.result);
    EXPECT_EQ(r.dtype(), DType::Float32);
    // The result is fresh contiguous storage; it needs no gradient because neither operand
    // requires one.
    EXPECT_TRUE(r.is_contiguous());
    EXPECT_FALSE(r.requires_grad());
    const std::vector<float> expected = reference(a, b, pc.batch);
    ASSERT_EQ(r.numel(), expected.size());
    for (size_t p = 0; p < expected.size(); ++p) {
        // Bit patterns are compared, so a -0 against +0 or any other rounding difference fails.
        ASSERT_EQ(bits(r.data_as<float>()[p]), bits(expected[p])) << "element " << p;
    }
    for (size_t p = 0; p < a_before.size(); ++p) ASSERT_EQ(a.data_as<float>()[p], a_before[p]);
}

// Rows cover the plain product, a vector on either side, one-sided and two-sided batch
// broadcasting, sizes around tiling edges, and every zero-size position.
const ProductCase product_cases[] = {
    {{2, 3}, {3, 4}, {2, 4}, {}},
    {{3}, {3, 4}, {4}, {}},
    {{2, 3}, {3}, {2}, {}},
    {{5, 2, 3}, {3, 4}, {5, 2, 4}, {5}},
    {{5, 2, 3}, {5, 3, 4}, {5, 2, 4}, {5}},
    {{1, 2, 3}, {4, 3, 5}, {4, 2, 5}, {4}},  // every batch reads a's only matrix
    {{6, 1, 2, 3}, {4, 3, 5}, {6, 4, 2, 5}, {6, 4}},
    {{3}, {5, 3, 4}, {5, 4}, {5}},
    {{5, 2, 3}, {3}, {5, 2}, {5}},
    {{4, 3}, {2, 1, 3, 5}, {2, 1, 4, 5}, {2, 1}},
    {{3, 1, 5, 7}, {2, 7, 9}, {3, 2, 5, 9}, {3, 2}},
    {{12, 40}, {40, 70}, {12, 70}, {}},  // two k tiles, a 6-wide last j tile
    {{2, 33, 40}, {40, 70}, {2, 33, 70}, {2}},
    {{3, 13, 65}, {3, 65, 31}, {3, 13, 31}, {3}},
    {{1, 300}, {300, 1}, {1, 1}, {}},
    {{70, 40}, {40}, {70}, {}},
    {{2, 0}, {0, 3}, {2, 3}, {}},  // K = 0: zeros
    {{0, 3}, {3, 4}, {0, 4}, {}},
    {{0, 2, 3}, {3, 4}, {0, 2, 4}, {0}},
    {{0, 2, 3}, {1, 3, 4}, {0, 2, 4}, {0}},
    {{2, 0, 3}, {2, 3, 4}, {2, 0, 4}, {2}},
    {{2, 3, 0}, {0}, {2, 3}, {2}},
};

// Each name combines the ISA name with both operand shapes, e.g. "_2_3_x_3_4" after the ISA part.
INSTANTIATE_TEST_SUITE_P(Shapes, Product,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(product_cases)),
                         [](const auto& info) {
                             const ProductCase& pc = std::get<1>(info.param);
                             return isa_name(std::get<0>(info.param)) + "_" + dims_name(pc.a) +
                                    "_x_" + dims_name(pc.b);
                         });

TEST(Matmul, TwoVectorsGiveTheDotProduct) {
    Tensor a = random_tensor({37}, 1), b = random_tensor({37}, 2);
    a.requires_grad_(true);
    // Two rank-1 operands give a rank-0 result, equal bit for bit to an ascending fma chain and to
    // dot().
    const Tensor r = matmul(a, b);
    EXPECT_EQ(r.shape(), Shape());
    float acc = 0.0f;
    for (size_t k = 0; k < 37; ++k)
        acc = std::fma(a.data_as<float>()[k], b.data_as<float>()[k], acc);
    EXPECT_EQ(bits(r.data_as<float>()[0]), bits(acc));
    EXPECT_EQ(bits(r.data_as<float>()[0]), bits(dot(a, b).data_as<float>()[0]));
    // The result requires gradients because a does.
    EXPECT_TRUE(r.requires_grad());
}

// All four combinations of which operand requires gradients.
TEST(Matmul, AttachesItsNodeOnlyWhenAnInputRequiresGradients) {
    for (const bool a_grad : {false, true}) {
        for (const bool b_grad : {false, true}) {
            Tensor a = random_tensor({2, 3}, 1), b = random_tensor({3, 4}, 2);
            a.requires_grad_(a_grad);
            b.requires_grad_(b_grad);
            const Tensor r = matmul(a, b);
            const auto node = r.grad_state()->grad_fn;
            ASSERT_EQ(node != nullptr, a_grad || b_grad);
            EXPECT_EQ(r.requires_grad(), a_grad || b_grad);
            EXPECT_EQ(r.is_leaf(), !(a_grad || b_grad));
            if (!node) continue;
            ASSERT_EQ(node->inputs.size(), 2u);
            // The node's inputs share storage with a and b: their data pointers are identical.
            EXPECT_EQ(node->inputs[0].data(), a.data());
            EXPECT_EQ(node->inputs[1].data(), b.data());
        }
    }
}

struct ErrorCase {
    const char* name;
    Tensor a, b;
    std::string message;
};

// Shape and dtype are all these cases need, because each one throws during the checks.
Tensor typed(const Shape& shape, DType dtype) { return Tensor(shape, dtype, cpu_device); }

// The order is fixed by pairs that break two rules at once. "type before rank" gets the dtype
// message, and "inner before batch" gets the inner-size message. An absent tensor is reported as a
// scalar, and two vectors go through dot's own check.
TEST(Matmul, ErrorsInTheirOrderWithExactMessages) {
    const ErrorCase cases[] = {
        {"int64 a", typed({2, 3}, DType::Int64), typed({3, 4}, DType::Float32),
         "matmul: currently only Float32 is supported, got int64"},
        {"int32 b", typed({2, 3}, DType::Float32), typed({3, 4}, DType::Int32),
         "matmul: currently only Float32 is supported, got int32"},
        {"type before rank", typed({}, DType::Float32), typed({3}, DType::Float64),
         "matmul: currently only Float32 is supported, got float64"},
        {"scalar a", typed({}, DType::Float32), typed({3, 4}, DType::Float32),
         "matmul: scalar tensors are not supported"},
        {"scalar b", typed({3}, DType::Float32), typed({}, DType::Float32),
         "matmul: scalar tensors are not supported"},
        {"absent tensor", Tensor(), typed({1}, DType::Float32),
         "matmul: scalar tensors are not supported"},
        {"vector lengths", typed({3}, DType::Float32), typed({4}, DType::Float32),
         "dot: vector sizes must match"},
        {"inner sizes", typed({2, 3}, DType::Float32), typed({4, 5}, DType::Float32),
         "matmul: incompatible matrix dimensions [2, 3] and [4, 5]"},
        {"vector b inner size", typed({5, 2, 3}, DType::Float32), typed({4}, DType::Float32),
         "matmul: incompatible matrix dimensions [5, 2, 3] and [4]"},
        {"inner before batch", typed({2, 2, 3}, DType::Float32), typed({3, 4, 4}, DType::Float32),
         "matmul: incompatible matrix dimensions [2, 2, 3] and [3, 4, 4]"},
        {"batch shapes", typed({2, 2, 3}, DType::Float32), typed({3, 3, 4}, DType::Float32),
         "Broadcast shape mismatch: [2] vs [3]"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            matmul(c.a, c.b);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            // The exact dynamic type must be std::runtime_error, not merely a class derived from
            // it.
            EXPECT_EQ(typeid(e), typeid(std::runtime_error));
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace dakro
