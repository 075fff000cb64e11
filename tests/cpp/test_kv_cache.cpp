/*
 * Tests KVCache, which grows key and value tensors along the sequence dimension, and the cached
 * forward paths of MultiHeadAttention and TransformerDecoderLayer that append to it. Each failure
 * test builds a cache with filled(), records it with snapshot(), runs a call that must throw, then
 * checks with expect_unchanged() that length, shape, storage pointers and contents all stayed the
 * same. The append tests check that a first append takes over the given tensors' storage, while a
 * later one builds new storage holding, for each batch element, the old rows and then the new
 * rows. The chunked tests feed an input through one cache piece by piece and require each piece's
 * output to equal, bit for bit on every instruction-set path, the matching rows of a full forward
 * pass.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ops.h"
#include "nn/kv_cache.h"
#include "nn/multi_head_attention.h"
#include "nn/transformer_decoder_layer.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using namespace dakro::testing;

// Int64 zeros give a tensor of the wrong dtype for the Float32 checks, and its contents are never
// read.
Tensor int64_zeros(const Shape& shape) { return Tensor::zeros(shape, DType::Int64, Device::cpu()); }

// What a cache holds, to show that a failed call changed nothing.
struct Snapshot {
    bool initialized = false;
    size_t length = 0, batch = 0, width = 0;
    // The storage pointers are recorded as well as the values, so a call that swaps in new storage
    // holding the same numbers still fails the comparison.
    const void* key_data = nullptr;
    const void* value_data = nullptr;
    Shape shape;
    std::vector<float> key, value;
};

// Reads key() and value() only when the cache is initialized, because on an empty cache both throw
// "cache is empty"; an empty cache keeps null pointers, an empty shape and empty value vectors.
Snapshot snapshot(const KVCache& cache) {
    Snapshot s;
    s.initialized = cache.initialized();
    s.length = cache.sequence_length();
    s.batch = cache.batch_size();
    s.width = cache.embed_dim();
    if (s.initialized) {
        s.key_data = cache.key().data();
        s.value_data = cache.value().data();
        s.shape = cache.key().shape();
        s.key = values(cache.key());
        s.value = values(cache.value());
    }
    return s;
}

// Equal pointers show the storage was not replaced, and equal bits show it was not written; `what`
// is the expected error message, so each failure names its case.
void expect_unchanged(const KVCache& cache, const Snapshot& before, const std::string& what) {
    const Snapshot now = snapshot(cache);
    EXPECT_EQ(now.initialized, before.initialized) << what;
    EXPECT_EQ(now.length, before.length) << what;
    EXPECT_EQ(now.batch, before.batch) << what;
    EXPECT_EQ(now.width, before.width) << what;
    EXPECT_EQ(now.key_data, before.key_data) << what;
    EXPECT_EQ(now.value_data, before.value_data) << what;
    EXPECT_EQ(now.shape, before.shape) << what;
    expect_bits_equal(now.key, before.key, what + ": keys");
    expect_bits_equal(now.value, before.value, what + ": values");
}

// What a cache holds before a call that must fail: nothing, five rows of width 8 (appended as 3
// then 2), three positions of a batch of two at width 8, or three rows of width 4.
enum class Prefill { None, Rows, Batch, Narrow };

// Each random tensor has its own seed, so keys and values differ. Rows appends twice, so a failing
// call meets storage the cache built itself rather than a tensor it took over.
KVCache filled(Prefill prefill) {
    KVCache cache;
    switch (prefill) {
        case Prefill::None:
            break;
        case Prefill::Rows:
            cache.append(random_f32({3, 8}, 1), random_f32({3, 8}, 2));
            cache.append(random_f32({2, 8}, 3), random_f32({2, 8}, 4));
            break;
        case Prefill::Batch:
            cache.append(random_f32({2, 3, 8}, 5), random_f32({2, 3, 8}, 6));
            break;
        case Prefill::Narrow:
            cache.append(random_f32({3, 4}, 7), random_f32({3, 4}, 8));
            break;
    }
    return cache;
}

// A default-constructed cache reports zero for length, batch and width instead of throwing; only
// key() and value() refuse.
TEST(KVCache, NewCacheIsEmpty) {
    const KVCache cache;
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(cache.initialized());
    EXPECT_EQ(cache.sequence_length(), 0u);
    EXPECT_EQ(cache.batch_size(), 0u);
    EXPECT_EQ(cache.embed_dim(), 0u);
    expect_error<std::runtime_error>([&] { cache.key(); }, "KVCache::key: cache is empty");
    expect_error<std::runtime_error>([&] { cache.value(); }, "KVCache::value: cache is empty");
}

struct AppendFailure {
    Prefill prefill;
    Tensor key, value;
    std::string message;
};

// Each case breaks one rule and passes every check ahead of it, which pins the order: key dtype,
// key rank, value dtype, value rank, equal shapes, nonzero length, then rank, batch and width
// against the cache. For example, a 1D key with an Int64 value must report the key's rank, a [3,
// 2, 4] append to the [2, 3, 8] Batch cache must report the batch before the width, and [0, 8] on
// that rank-3 cache must report the length before the rank.
TEST(KVCache, AppendChecksInOrderAndLeavesTheCacheAsItWas) {
    const std::string p = "KVCache::append: ";
    const std::vector<AppendFailure> cases = {
        {Prefill::None, int64_zeros({3, 8}), random_f32({3, 8}, 9), p + "key must be Float32"},
        {Prefill::None, int64_zeros({8}), int64_zeros({8}), p + "key must be Float32"},
        {Prefill::None, random_f32({8}, 9), int64_zeros({3, 8}), p + "key must be 2D or 3D"},
        {Prefill::None, Tensor(), random_f32({3, 8}, 9), p + "key must be 2D or 3D"},
        {Prefill::None, random_f32({3, 8}, 9), int64_zeros({3, 8}), p + "value must be Float32"},
        {Prefill::None, random_f32({3, 8}, 9), random_f32({1, 1, 3, 8}, 9),
         p + "value must be 2D or 3D"},
        {Prefill::None, random_f32({3, 8}, 9), random_f32({2, 8}, 9),
         p + "key and value shapes must match"},
        {Prefill::None, random_f32({0, 8}, 9), random_f32({0, 8}, 9),
         p + "sequence length must be greater than zero"},
        {Prefill::None, random_f32({2, 0, 8}, 9), random_f32({2, 0, 8}, 9),
         p + "sequence length must be greater than zero"},
        {Prefill::Rows, random_f32({2, 4}, 9), random_f32({2, 4}, 9),
         p + "embedding dimension mismatch"},
        {Prefill::Rows, random_f32({1, 2, 8}, 9), random_f32({1, 2, 8}, 9),
         p + "new tensors must use the same rank as the cache"},
        {Prefill::Batch, random_f32({2, 8}, 9), random_f32({2, 8}, 9),
         p + "new tensors must use the same rank as the cache"},
        {Prefill::Batch, random_f32({3, 2, 8}, 9), random_f32({3, 2, 8}, 9),
         p + "batch size mismatch"},
        {Prefill::Batch, random_f32({3, 2, 4}, 9), random_f32({3, 2, 4}, 9),
         p + "batch size mismatch"},
        {Prefill::Batch, random_f32({2, 2, 4}, 9), random_f32({2, 2, 4}, 9),
         p + "embedding dimension mismatch"},
        {Prefill::Batch, random_f32({2, 2, 8}, 9), random_f32({2, 2, 4}, 9),
         p + "key and value shapes must match"},
        {Prefill::Batch, random_f32({0, 8}, 9), random_f32({0, 8}, 9),
         p + "sequence length must be greater than zero"},
    };
    for (const AppendFailure& c : cases) {
        KVCache cache = filled(c.prefill);
        const Snapshot before = snapshot(cache);
        expect_error<std::runtime_error>([&] { cache.append(c.key, c.value); }, c.message);
        expect_unchanged(cache, before, c.message);
    }
    // Confirms the Rows fixture really holds 3 + 2 = 5 rows, as the cases above assume.
    KVCache rows = filled(Prefill::Rows);
    EXPECT_EQ(rows.sequence_length(), 5u);
}

// lead is {} for [T, 8] appends and {B} for [B, T, 8].
class KVCacheRank : public ::testing::TestWithParam<std::vector<size_t>> {};

// With B = 2 and E = 8, batch element b of the joined result starts at offset b * 5 * 8 and holds
// k1's 24 values from b * 24, followed by k2's 16 values from b * 16.
TEST_P(KVCacheRank, LaterAppendsCopyOldRowsThenNewRowsPerBatchElement) {
    const std::vector<size_t> lead = GetParam();
    // For a rank-2 append B is 1, so joined() copies each whole tensor once.
    const size_t B = lead.empty() ? 1 : lead[0], E = 8;
    auto shape = [&](size_t T) {
        std::vector<size_t> dims = lead;
        dims.insert(dims.end(), {T, E});
        return Shape(dims);
    };
    const Tensor k1 = random_f32(shape(3), 11), v1 = random_f32(shape(3), 12);
    const Tensor k2 = random_f32(shape(2), 13), v2 = random_f32(shape(2), 14);
    KVCache cache;
    cache.append(k1, v1);
    // The first append takes over k1's storage and gradient state rather than copying it.
    EXPECT_EQ(cache.key().data(), k1.data());
    EXPECT_EQ(cache.value().data(), v1.data());
    EXPECT_EQ(cache.key().grad_state(), k1.grad_state());
    EXPECT_EQ(cache.sequence_length(), 3u);
    EXPECT_EQ(cache.batch_size(), B);
    EXPECT_EQ(cache.embed_dim(), E);

    cache.append(k2, v2);
    EXPECT_EQ(cache.sequence_length(), 5u);
    EXPECT_EQ(cache.batch_size(), B);
    EXPECT_EQ(cache.key().shape(), shape(5));
    EXPECT_EQ(cache.value().shape(), shape(5));
    // After the second append, neither cached tensor may alias any of the four appended ones.
    for (const void* appended : {k1.data(), v1.data(), k2.data(), v2.data()}) {
        EXPECT_NE(cache.key().data(), appended);
        EXPECT_NE(cache.value().data(), appended);
    }
    auto joined = [&](const Tensor& first, const Tensor& second) {
        const std::vector<float> a = values(first), b = values(second);
        std::vector<float> out;
        for (size_t batch = 0; batch < B; ++batch) {
            out.insert(out.end(), a.begin() + batch * 3 * E, a.begin() + (batch + 1) * 3 * E);
            out.insert(out.end(), b.begin() + batch * 2 * E, b.begin() + (batch + 1) * 2 * E);
        }
        return out;
    };
    const std::vector<float> keys = joined(k1, k2), vals = joined(v1, v2);
    expect_bits_equal(values(cache.key()), keys, "keys");
    expect_bits_equal(values(cache.value()), vals, "values");

    // The cache no longer sees writes to what was appended.
    Tensor written = k1;
    written.data_as<float>()[0] += 1.0f;
    expect_bits_equal(values(cache.key()), keys, "keys after a write to the first append");
}

// {} runs the test with [T, 8] appends and {2} with [2, T, 8].
INSTANTIATE_TEST_SUITE_P(Ranks, KVCacheRank,
                         ::testing::Values(std::vector<size_t>{}, std::vector<size_t>{2}));

// Clear must also forget the rank and width: after the rank-2, width-8 Rows fill, a [3, 1, 4]
// append is accepted and taken over, giving batch 3, length 1 and width 4.
TEST(KVCache, ClearEmptiesTheCacheAndFreesItsRankAndWidth) {
    KVCache cache = filled(Prefill::Rows);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(cache.initialized());
    EXPECT_EQ(cache.sequence_length(), 0u);
    EXPECT_EQ(cache.batch_size(), 0u);
    EXPECT_EQ(cache.embed_dim(), 0u);
    expect_error<std::runtime_error>([&] { cache.key(); }, "KVCache::key: cache is empty");
    expect_error<std::runtime_error>([&] { cache.value(); }, "KVCache::value: cache is empty");

    const Tensor k = random_f32({3, 1, 4}, 15), v = random_f32({3, 1, 4}, 16);
    cache.append(k, v);
    EXPECT_EQ(cache.key().data(), k.data());
    EXPECT_EQ(cache.batch_size(), 3u);
    EXPECT_EQ(cache.sequence_length(), 1u);
    EXPECT_EQ(cache.embed_dim(), 4u);
}

// ---- cached attention and the cached decoder layer

// Moves every one-dimensional tensor of `params` (biases, norm weights) off its start value, so
// that each one shows in the results.
void shift_vectors(const std::vector<Tensor*>& params, uint32_t seed) {
    for (Tensor* p : params) {
        if (p->ndim() != 1) continue;
        // seed++ gives each vector its own offsets, so two biases of the same length do not move
        // together.
        const std::vector<float> v = random_values(p->numel(), seed++, 0.5f);
        float* d = p->data_as<float>();
        for (size_t i = 0; i < v.size(); ++i) d[i] = d[i] + v[i];
    }
}

// One scenario, shared by the cached attention tests and the cached decoder layer tests.
struct CachedCase {
    Shape input;  // [T, E] or [B, T, E]
    size_t heads;
    bool has_bias, causal;
    std::vector<size_t> chunks;  // lengths fed in turn, summing to T; empty: one at a time
};

// Lets gtest print a case as its input shape, head count, flags and chunk lengths, for example
// "heads 3 bias causal 2 3 1" after the shape.
void PrintTo(const CachedCase& c, std::ostream* os) {
    *os << c.input.to_string() << " heads " << c.heads << (c.has_bias ? " bias" : "")
        << (c.causal ? " causal" : "");
    if (c.chunks.empty()) *os << " one position at a time";
    for (size_t n : c.chunks) *os << " " << n;
}

// Feeds x through `cached` chunk by chunk along its sequence dimension, with one cache. A chunk
// that ends at position `end` sees the keys of positions 0 .. end - 1, so its output must be,
// bit for bit, its rows of the full forward pass over x's first `end` positions. With the causal
// exclusion those are also the rows of the full pass over the whole of x.
void expect_chunks_match_forward(const CachedCase& c, const Tensor& x,
                                 const std::function<Tensor(const Tensor&)>& forward,
                                 const std::function<Tensor(const Tensor&, KVCache&)>& cached) {
    // seq_dim is 0 for [T, E] input and 1 for [B, T, E] input.
    const size_t seq_dim = x.ndim() - 2, T = x.shape()[seq_dim];
    std::vector<size_t> chunks = c.chunks;
    if (chunks.empty()) chunks.assign(T, 1);
    KVCache cache;
    size_t start = 0;
    for (size_t n : chunks) {
        const size_t end = start + n;
        // With chunks {2, 3, 1} and T = 6 the ends are 2, 5 and 6, so the second chunk covers
        // positions 2 to 4, sees keys 0 to 4, and is compared with rows 2 to 4 of the forward pass
        // over the first 5 positions.
        const Tensor y = cached(slice(x, seq_dim, start, end, 1), cache);
        const Tensor full = forward(slice(x, seq_dim, 0, end, 1));
        EXPECT_EQ(y.shape(), slice(x, seq_dim, start, end, 1).shape());
        expect_bits_equal(values(y), values(slice(full, seq_dim, start, end, 1)),
                          "positions " + std::to_string(start) + " to " + std::to_string(end));
        // Only with causal exclusion are earlier rows unaffected by later positions; without it,
        // rows of the whole pass also depend on keys the cache has not yet seen.
        if (c.causal) {
            expect_bits_equal(values(y), values(slice(forward(x), seq_dim, start, end, 1)),
                              "rows of the whole pass");
        }
        // The cache grows by each chunk's length, even for a batch of zero such as [0, 3, 12].
        EXPECT_EQ(cache.sequence_length(), end);
        start = end;
    }
    // Fails if a fixture's chunk lengths do not add up to T.
    ASSERT_EQ(start, T);
}

class CachedAttentionIsa : public OnIsaPath<std::tuple<cpu::Isa, CachedCase>> {};

TEST_P(CachedAttentionIsa, ChunksGiveTheRowsOfTheFullPass) {
    const CachedCase c = std::get<1>(GetParam());
    // E is the input's last dimension; the constructor takes width, head count, the bias flag and
    // the causal flag.
    const size_t E = c.input[c.input.ndim() - 1];
    MultiHeadAttention mha(E, c.heads, c.has_bias, c.causal);
    // Biases are shifted off their start values so that a bias missed on the cached path changes
    // the result.
    shift_vectors({&mha.q_bias(), &mha.k_bias(), &mha.v_bias(), &mha.out_bias()}, 21);
    const Tensor x = random_f32(c.input, 25, 2.0f);
    expect_chunks_match_forward(
        c, x, [&](const Tensor& in) { return mha.forward(in); },
        [&](const Tensor& in, KVCache& cache) {
            Tensor y = mha.forward_cached(in, cache);
            // The cached attention output must carry no gradient tracking.
            EXPECT_FALSE(y.requires_grad());
            return y;
        });
}

// Widths and lengths that are no multiple of any vector width; rank 2 and 3, with and without
// biases, the whole sequence at once, one position at a time and uneven chunks.
INSTANTIATE_TEST_SUITE_P(
    AllIsas, CachedAttentionIsa,
    ::testing::Combine(::testing::ValuesIn(isa_paths),
                       ::testing::Values(CachedCase{{2, 7, 12}, 3, true, true, {7}},
                                         CachedCase{{7, 12}, 3, true, true, {7}},
                                         CachedCase{{9, 35}, 5, false, false, {9}},
                                         CachedCase{{2, 7, 12}, 3, true, true, {}},
                                         CachedCase{{2, 7, 12}, 3, false, true, {}},
                                         CachedCase{{7, 12}, 3, true, true, {}},
                                         CachedCase{{7, 12}, 3, false, true, {}},
                                         CachedCase{{3, 6, 20}, 4, true, true, {2, 3, 1}},
                                         CachedCase{{2, 9, 35}, 5, true, false, {4, 1, 4}},
                                         CachedCase{{0, 3, 12}, 3, true, true, {1, 2}})));

// Chunks longer than a block of queries, each starting off a block edge, so that the blocks of
// every chunk but the first begin part way into a block's worth of cached keys.
std::vector<CachedCase> block_edge_chunks() {
    // The chunk lengths add up to each sequence length: (R - 1) + (R + 2) + (2R + 5) + 1 = 4R + 7,
    // (R + 1) + 1 + (R + 1) = 2R + 3, and (R + 1) + R = 2R + 1.
    const size_t R = mha_query_block;
    return {
        CachedCase{{4 * R + 7, 8}, 2, true, true, {R - 1, R + 2, 2 * R + 5, 1}},
        CachedCase{{2, 2 * R + 3, 6}, 3, false, true, {R + 1, 1, R + 1}},
        CachedCase{{2 * R + 1, 8}, 2, true, false, {R + 1, R}},
    };
}

// Each block-edge case runs on every instruction-set path in isa_paths.
INSTANTIATE_TEST_SUITE_P(BlockEdges, CachedAttentionIsa,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(block_edge_chunks())));

class CachedLayerIsa : public OnIsaPath<std::tuple<cpu::Isa, CachedCase>> {};

// The hidden width 2E + 3 is odd for every E. shift_vectors moves only the one-dimensional
// parameters, such as biases and norm weights.
TEST_P(CachedLayerIsa, ChunksGiveTheRowsOfTheFullPass) {
    const CachedCase c = std::get<1>(GetParam());
    const size_t E = c.input[c.input.ndim() - 1];
    TransformerDecoderLayer layer(E, c.heads, 2 * E + 3, c.has_bias);
    shift_vectors(layer.parameters(), 31);
    const Tensor x = random_f32(c.input, 41, 2.0f);
    expect_chunks_match_forward(
        c, x, [&](const Tensor& in) { return layer.forward(in); },
        [&](const Tensor& in, KVCache& cache) { return layer.forward_cached(in, cache); });
}

// These layer cases cover rank 2 and 3, with and without biases, whole-sequence, one-at-a-time and
// uneven chunks.
INSTANTIATE_TEST_SUITE_P(
    AllIsas, CachedLayerIsa,
    ::testing::Combine(::testing::ValuesIn(isa_paths),
                       ::testing::Values(CachedCase{{2, 5, 20}, 4, true, true, {5}},
                                         CachedCase{{6, 12}, 3, false, true, {6}},
                                         CachedCase{{2, 7, 12}, 3, true, true, {}},
                                         CachedCase{{2, 7, 12}, 3, false, true, {}},
                                         CachedCase{{7, 12}, 3, true, true, {}},
                                         CachedCase{{7, 12}, 3, false, true, {}},
                                         CachedCase{{6, 20}, 4, true, true, {2, 3, 1}})));

struct CachedFailure {
    Prefill prefill;
    Tensor input;
    std::string message;
};

// Each case gets a freshly filled cache, so one case's failure cannot affect the next.
void expect_failures_leave_the_cache(const std::vector<CachedFailure>& cases,
                                     const std::function<void(const Tensor&, KVCache&)>& run) {
    for (const CachedFailure& c : cases) {
        KVCache cache = filled(c.prefill);
        const Snapshot before = snapshot(cache);
        expect_error<std::runtime_error>([&] { run(c.input, cache); }, c.message);
        expect_unchanged(cache, before, c.message);
    }
}

// The order shown: dtype, then rank, then input width, then nonzero length, then rank and batch
// against the cache. The Narrow case passes all of the attention's own checks, because the input
// width 8 matches the module; the width-4 cache then refuses the append, and the cache must still
// be unchanged.
TEST(CachedAttention, ChecksInOrderAndLeaveTheCacheAsItWas) {
    const MultiHeadAttention mha(8, 2, true, true);
    const std::string p = "MultiHeadAttention::forward_cached: ";
    expect_failures_leave_the_cache(
        {
            {Prefill::None, int64_zeros({2, 8}),
             p + "only Float32 is currently supported, got int64"},
            {Prefill::Batch, int64_zeros({8}),
             p + "only Float32 is currently supported, got int64"},
            {Prefill::None, random_f32({8}, 1), p + "input must be 2D or 3D"},
            {Prefill::Rows, random_f32({3, 4}, 1), p + "input last dimension must be 8, got 4"},
            {Prefill::None, random_f32({0, 8}, 1), p + "sequence length must be greater than zero"},
            {Prefill::Batch, random_f32({3, 0, 8}, 1),
             p + "sequence length must be greater than zero"},
            {Prefill::Batch, random_f32({2, 8}, 1), p + "input rank does not match KV cache rank"},
            {Prefill::Rows, random_f32({1, 2, 8}, 1),
             p + "input rank does not match KV cache rank"},
            {Prefill::Batch, random_f32({3, 2, 8}, 1),
             p + "input batch size does not match KV cache"},
            {Prefill::Narrow, random_f32({2, 8}, 1),
             "KVCache::append: embedding dimension mismatch"},
        },
        [&](const Tensor& x, KVCache& cache) { mha.forward_cached(x, cache); });
}

// The layer checks the rank before the dtype, unlike the attention, which reports an Int64 [8]
// input as a dtype error. A rank clash with the cache is reported in the attention's own words.
TEST(CachedDecoderLayer, ChecksInOrderAndLeaveTheCacheAsItWas) {
    const TransformerDecoderLayer layer(8, 2, 16, true);
    const std::string p = "TransformerDecoderLayer::forward_cached: ";
    expect_failures_leave_the_cache(
        {
            {Prefill::None, int64_zeros({8}), p + "input must be 2D or 3D"},
            {Prefill::Rows, int64_zeros({2, 8}), p + "only Float32 is currently supported"},
            {Prefill::None, random_f32({2, 3}, 1),
             p + "input last dimension must be 8, got 3 for input shape [2, 3]"},
            {Prefill::Batch, random_f32({2, 0, 8}, 1),
             p + "sequence length must be greater than zero"},
            {Prefill::Batch, random_f32({2, 8}, 1),
             "MultiHeadAttention::forward_cached: input rank does not match KV cache rank"},
        },
        [&](const Tensor& x, KVCache& cache) { layer.forward_cached(x, cache); });
}

// The attention step records no node, so its weights get no gradient; the residual path, the
// norms and the feed-forward block still carry the gradient back to x and their parameters.
TEST(CachedDecoderLayer, OnlyTheAttentionStepRecordsNoNode) {
    // Input x requires a gradient, so a null grad_fn on the attention output shows that the cached
    // attention records no node.
    TransformerDecoderLayer layer(4, 2, 6, true);
    Tensor x = random_f32({3, 4}, 51);
    x.requires_grad_(true);
    KVCache cache;
    EXPECT_EQ(layer.self_attention().forward_cached(x, cache).grad_state()->grad_fn, nullptr);
    // The attention call above appended x's three positions; clearing stops the layer's call from
    // attending over six.
    cache.clear();
    Tensor y = layer.forward_cached(x, cache);
    ASSERT_TRUE(y.requires_grad());
    y.backward(random_f32({3, 4}, 52));
    EXPECT_TRUE(x.has_grad());
    EXPECT_TRUE(layer.feed_forward().input_weight().has_grad());
    EXPECT_TRUE(layer.norm1().weight().has_grad());
    // None of these attention weights, nor the output bias, may receive a gradient from the
    // backward pass.
    for (const Tensor* t :
         {&layer.self_attention().q_weight(), &layer.self_attention().k_weight(),
          &layer.self_attention().v_weight(), &layer.self_attention().out_weight(),
          &layer.self_attention().out_bias()}) {
        EXPECT_FALSE(t->has_grad());
    }
}

}  // namespace
}  // namespace dakro
