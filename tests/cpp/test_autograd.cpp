/*
 * Tests the reverse-mode gradient machinery: seeding and walking the graph with Tensor::backward,
 * handing gradients on with propagate_grad and backward_tensor, summing broadcast gradients with
 * reduce_to_shape, and freeing node graphs. Graph builds real AutogradNode records whose closures
 * push a name into a shared log, so tests can check which nodes ran, in what order and how often.
 * Release tests build graphs of a million nodes and check that dropping or detaching the root
 * frees all of them and every share of the leaf. PendingSum checks that a node below the root
 * receives its contributions added one by one onto +0, leaving the handed-over tensors as they
 * were.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

// One CPU device, used for every tensor built in these tests.
const Device cpu = Device::cpu();

// Writes values into the first values.size() elements, so callers keep that count within the
// shape's element count.
Tensor make(const Shape& shape, const std::vector<float>& values) {
    Tensor t(shape, DType::Float32, cpu);
    for (size_t i = 0; i < values.size(); ++i) t.data_as<float>()[i] = values[i];
    return t;
}

// Copies every element out, so results can be compared with plain vectors using EXPECT_EQ.
std::vector<float> values(const Tensor& t) {
    const float* p = t.data_as<float>();
    return std::vector<float>(p, p + t.numel());
}

// Minimal differentiable operations built on the node mechanism, so that the traversal can be
// tested without the operation library. `log` records the order in which closures run.
struct Graph {
    // Each closure pushes its name when it runs; tests read the length for visit counts and the
    // ends for order.
    std::vector<std::string> log;

    // Elementwise sum or product of a and b, which must hold at least a.numel() elements; a node
    // is attached only when an input requires gradients.
    Tensor binary(const char* name, const Tensor& a, const Tensor& b, bool product) {
        Tensor out(a.shape(), DType::Float32, cpu);
        for (size_t i = 0; i < a.numel(); ++i) {
            const float x = a.data_as<float>()[i], y = b.data_as<float>()[i];
            out.data_as<float>()[i] = product ? x * y : x + y;
        }
        if (a.requires_grad() || b.requires_grad()) {
            auto node = std::make_shared<AutogradNode>();
            node->inputs = {a, b};
            // Captures this, so the Graph must outlive any backward call that reaches the node.
            node->backward = [this, name, a, b, product](const Tensor& g) {
                log.push_back(name);
                // A sum passes g unchanged to both inputs; a product sends g*b to a and g*a to b.
                if (!product) {
                    propagate_grad(a, g);
                    propagate_grad(b, g);
                    return;
                }
                Tensor ga(g.shape(), DType::Float32, cpu), gb(g.shape(), DType::Float32, cpu);
                for (size_t i = 0; i < g.numel(); ++i) {
                    ga.data_as<float>()[i] = g.data_as<float>()[i] * b.data_as<float>()[i];
                    gb.data_as<float>()[i] = g.data_as<float>()[i] * a.data_as<float>()[i];
                }
                propagate_grad(a, ga);
                propagate_grad(b, gb);
            };
            out.set_grad_fn(node);
        }
        return out;
    }

    // Multiplies by c; the closure sends c*g to a, so a chain of scale nodes multiplies the
    // gradient by each factor.
    Tensor scale(const char* name, const Tensor& a, float c) {
        Tensor out(a.shape(), DType::Float32, cpu);
        for (size_t i = 0; i < a.numel(); ++i) out.data_as<float>()[i] = c * a.data_as<float>()[i];
        if (a.requires_grad()) {
            auto node = std::make_shared<AutogradNode>();
            node->inputs = {a};
            node->backward = [this, name, a, c](const Tensor& g) {
                log.push_back(name);
                Tensor ga(g.shape(), DType::Float32, cpu);
                for (size_t i = 0; i < g.numel(); ++i)
                    ga.data_as<float>()[i] = c * g.data_as<float>()[i];
                propagate_grad(a, ga);
            };
            out.set_grad_fn(node);
        }
        return out;
    }
};

// A tensor that requires gradients and has no grad_fn, where walks end and gradients accumulate.
Tensor leaf(const Shape& shape, const std::vector<float>& v) {
    Tensor t = make(shape, v);
    t.requires_grad_(true);
    return t;
}

// Both propagate_grad calls reach the same x, giving 1+1 = 2 per element, while the add node runs
// only once.
TEST(Backward, SameInputTwiceCollectsBothContributions) {
    Graph graph;
    Tensor x = leaf(Shape({3}), {1, 2, 3});
    Tensor y = graph.binary("add", x, x, false);
    y.backward(Tensor::ones(Shape({3}), DType::Float32, cpu));
    EXPECT_EQ(graph.log, (std::vector<std::string>{"add"}));
    EXPECT_EQ(values(x.grad()), (std::vector<float>{2, 2, 2}));
}

// Trace for x = 1.5: h = 4.5, dh = 2*4.5 - 1 = 8, x.grad = 24. The log holds out, mul, neg, h;
// only its ends are checked, since mul and neg may run in either order.
TEST(Backward, DiamondRunsSharedNodeOnceAfterItsConsumers) {
    Graph graph;
    Tensor x = leaf(Shape({2}), {1.5f, -2.0f});
    Tensor h = graph.scale("h", x, 3.0f);
    Tensor out =
        graph.binary("out", graph.binary("mul", h, h, true), graph.scale("neg", h, -1.0f), false);
    out.backward(Tensor::ones(Shape({2}), DType::Float32, cpu));
    ASSERT_EQ(graph.log.size(), 4u);
    EXPECT_EQ(graph.log.front(), "out");
    EXPECT_EQ(graph.log.back(), "h");
    // d(h*h - h)/dh = 2h - 1, and x.grad = 3 * that.
    const std::vector<float> h_grad = {2 * 4.5f - 1, 2 * -6.0f - 1};
    EXPECT_EQ(values(h.grad()), h_grad);
    EXPECT_EQ(values(x.grad()), (std::vector<float>{3 * h_grad[0], 3 * h_grad[1]}));

    // The graph stays: a second call adds every contribution again, non-leaves included.
    out.backward(Tensor::ones(Shape({2}), DType::Float32, cpu));
    // The second call adds the same amounts again, so h.grad doubles and the root's gradient goes
    // from 1 to 2.
    EXPECT_EQ(values(h.grad()), (std::vector<float>{2 * h_grad[0], 2 * h_grad[1]}));
    EXPECT_EQ(values(out.grad()), (std::vector<float>{2, 2}));
}

// Each misuse throws its own message: no gradients needed, an implicit seed on a non-scalar, a
// seed of another shape, and an Int32 seed, which passes the shape check and fails when
// accumulated. A {1,1} tensor counts as scalar and keeps its shape in grad.
TEST(Backward, SeedChecks) {
    Tensor plain = make(Shape({2}), {1, 2});
    try {
        plain.backward(Tensor::ones(Shape({5}), DType::Float32, cpu));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tensor::backward: tensor does not require gradients");
    }
    Tensor x = leaf(Shape({2}), {1, 2});
    try {
        x.backward();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tensor::backward: implicit gradient requires scalar tensor");
    }
    try {
        x.backward(Tensor::ones(Shape({1, 2}), DType::Float32, cpu));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tensor::backward: gradient shape mismatch");
    }
    try {
        x.backward(Tensor::zeros(Shape({2}), DType::Int32, cpu));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tensor::accumulate_grad: only Float32 supported");
    }
    Tensor one = leaf(Shape({1, 1}), {4});
    one.backward();
    EXPECT_EQ(one.grad().shape(), Shape({1, 1}));
    EXPECT_EQ(values(one.grad()), (std::vector<float>{1}));
}

// After h stops requiring gradients, y's closure still runs, but nothing reaches h's node, h or x.
// Clearing it on y turns y into a leaf that needs no gradients, so backward throws.
TEST(Backward, DetachedTensorStopsTheWalk) {
    Graph graph;
    Tensor x = leaf(Shape({1}), {2});
    Tensor h = graph.scale("h", x, 2.0f);
    Tensor y = graph.scale("y", h, 5.0f);
    h.requires_grad_(false);
    y.backward();
    EXPECT_EQ(graph.log, (std::vector<std::string>{"y"}));
    EXPECT_FALSE(h.has_grad());
    EXPECT_FALSE(x.has_grad());

    y.requires_grad_(false);
    EXPECT_TRUE(y.is_leaf());
    EXPECT_THROW(y.backward(), std::runtime_error);
}

// The throw ends backward after the seed was stored on y and before anything reached x.
TEST(Backward, ClosureExceptionEndsTheCall) {
    Tensor x = leaf(Shape({1}), {1});
    Tensor y = make(Shape({1}), {1});
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {x};
    node->backward = [](const Tensor&) { throw std::runtime_error("boom"); };
    y.set_grad_fn(node);
    EXPECT_THROW(y.backward(), std::runtime_error);
    EXPECT_TRUE(y.has_grad());  // the seed was accumulated before the closure ran
    EXPECT_FALSE(x.has_grad());
    // A later direct hand-over runs outside any backward call.
    Graph graph;
    Tensor z = graph.scale("z", x, 2.0f);
    // backward_tensor runs z's node directly with the given gradient: 2 * 1 = 2 lands on x.
    backward_tensor(z, make(Shape({1}), {1}));
    EXPECT_EQ(values(x.grad()), (std::vector<float>{2}));
}

// A 100000-node chain, both walked and then released when y leaves scope.
TEST(Backward, LongChainSurvivesBackwardAndRelease) {
    Graph graph;
    Tensor x = leaf(Shape({1}), {1});
    {
        Tensor y = x;
        for (int i = 0; i < 100000; ++i) y = graph.scale("s", y, 1.0f);
        y.backward();
        EXPECT_EQ(graph.log.size(), 100000u);
        EXPECT_EQ(values(x.grad()), (std::vector<float>{1}));
    }
    // Shared records are not torn down early: a branch kept by the caller still works.
    Tensor kept;
    {
        Tensor y = x;
        for (int i = 0; i < 1000; ++i) {
            y = graph.scale("s", y, 1.0f);
            // kept is the 11th scale node above x, so its later backward runs 11 closures even
            // after the rest of the chain is gone.
            if (i == 10) kept = y;
        }
    }
    ASSERT_TRUE(kept.grad_state()->grad_fn);
    graph.log.clear();
    kept.backward();
    EXPECT_EQ(graph.log.size(), 11u);
}

// Graphs of a million nodes, built without the operation library: every node holds copies of
// its inputs in `inputs` and in its closure, as the node builders do. Releasing one must not nest
// a destructor per level, whatever the shape.
struct ReleaseCase {
    // Printed test name, also used as the gtest instance name.
    const char* name;
    // Builds the graph above the leaf x and returns its root.
    Tensor (*build)(const Tensor& x);
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

// A depth large enough that any per-level nesting during release or traversal would exhaust the
// stack.
constexpr int kNodes = 1000000;

// Holds the first input in the closure and all inputs in `inputs`, so each input is shared twice;
// the closure does nothing.
Tensor node_over(std::vector<Tensor> inputs) {
    Tensor out;
    auto node = std::make_shared<AutogradNode>();
    node->backward = [held = inputs.front()](const Tensor&) {};
    node->inputs = std::move(inputs);
    out.set_grad_fn(node);
    return out;
}

// Chain is one line of nodes; SameInputTwice lists each tensor twice; EachHeldByTwoNodes makes
// every tensor an input of the next two nodes; Diamonds reach each level both directly and through
// a one-input node; the last makes every node of one chain hold the top of another.
const ReleaseCase kReleaseCases[] = {
    {"Chain",
     [](const Tensor& x) {
         Tensor y = x;
         for (int i = 0; i < kNodes; ++i) y = node_over({y});
         return y;
     }},
    {"SameInputTwice",
     [](const Tensor& x) {
         Tensor y = x;
         for (int i = 0; i < kNodes; ++i) y = node_over({y, y});
         return y;
     }},
    {"EachHeldByTwoNodes",
     [](const Tensor& x) {
         Tensor a = x, b = x;
         for (int i = 0; i < kNodes; ++i) {
             Tensor c = node_over({a, b});
             a = b;
             b = c;
         }
         return b;
     }},
    {"Diamonds",
     [](const Tensor& x) {
         Tensor y = x;
         for (int i = 0; i < kNodes / 2; ++i) y = node_over({y, node_over({y})});
         return y;
     }},
    {"DeepTensorHeldByManyNodes",
     [](const Tensor& x) {
         Tensor shared = x;
         for (int i = 0; i < kNodes / 2; ++i) shared = node_over({shared});
         Tensor y = x;
         for (int i = 0; i < kNodes / 2; ++i) y = node_over({y, shared});
         return y;
     }},
};

class GraphRelease : public ::testing::TestWithParam<ReleaseCase> {};

// Leaving the scope drops the only handle to the root; the weak pointer shows its node is gone.
TEST_P(GraphRelease, DroppingTheLastHandleFreesEveryNode) {
    Tensor x = leaf(Shape({1}), {1});
    std::weak_ptr<AutogradNode> root_node;
    {
        Tensor root = GetParam().build(x);
        root_node = root.grad_state()->grad_fn;
    }
    EXPECT_TRUE(root_node.expired());
    // Every node held a copy of x, in its inputs or closure; none is left.
    EXPECT_EQ(x.grad_state().use_count(), 2);
}

// Detaching the root drops its grad_fn while the handle lives, which must free the whole graph
// beneath it.
TEST_P(GraphRelease, DetachingTheRootFreesEveryNode) {
    Tensor x = leaf(Shape({1}), {1});
    Tensor root = GetParam().build(x);
    std::weak_ptr<AutogradNode> root_node = root.grad_state()->grad_fn;
    root.requires_grad_(false);
    EXPECT_TRUE(root_node.expired());
    EXPECT_EQ(x.grad_state().use_count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GraphRelease, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Trailing dimensions line up: {2,3} to {3} sums rows (1+10 = 11), to {2,1} sums columns (1+2+3 =
// 6), to a scalar gives 66.
TEST(ReduceToShape, SumsBroadcastDimensions) {
    const Tensor g = make(Shape({2, 3}), {1, 2, 3, 10, 20, 30});
    EXPECT_EQ(values(reduce_to_shape(g, Shape({3}))), (std::vector<float>{11, 22, 33}));
    EXPECT_EQ(values(reduce_to_shape(g, Shape({2, 1}))), (std::vector<float>{6, 60}));
    EXPECT_EQ(values(reduce_to_shape(g, Shape({1, 3}))), (std::vector<float>{11, 22, 33}));
    EXPECT_EQ(values(reduce_to_shape(g, Shape())), (std::vector<float>{66}));
    // A target equal to the gradient's shape returns the same storage, not a copy.
    EXPECT_EQ(reduce_to_shape(g, Shape({2, 3})).data(), g.data());

    const Tensor g3 = make(Shape({2, 2, 2}), {1, 2, 3, 4, 5, 6, 7, 8});
    // {2,1} matches the last two of {2,2,2}, so dimensions 0 and 2 are summed for each middle
    // index: 1+2+5+6 for index 0.
    EXPECT_EQ(values(reduce_to_shape(g3, Shape({2, 1}))),
              (std::vector<float>{1 + 2 + 5 + 6, 3 + 4 + 7 + 8}));
    // A zero-length dimension summed away gives zeros.
    EXPECT_EQ(
        values(reduce_to_shape(Tensor::zeros(Shape({0, 3}), DType::Float32, cpu), Shape({3}))),
        (std::vector<float>{0, 0, 0}));
}

TEST(ReduceToShape, Errors) {
    const Tensor g = make(Shape({2, 3}), {1, 2, 3, 4, 5, 6});
    // Returns the thrown message, or "no error" when the call returns.
    const auto message = [](const Tensor& grad, const Shape& target) {
        try {
            reduce_to_shape(grad, target);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(g, Shape({4})), "reduce_to_shape: incompatible broadcast shape");
    EXPECT_EQ(message(make(Shape({3}), {1, 2, 3}), Shape({2, 3})),
              "reduce_to_shape: target rank exceeds gradient rank");
    // Shapes here are compatible, so only the Float64 element type is rejected.
    EXPECT_EQ(message(Tensor::zeros(Shape({2, 3}), DType::Float64, cpu), Shape({3})),
              "reduce_to_shape: only Float32 supported");
}

TEST(PropagateGrad, PendingEntryStartsFromZeros) {
    // Below the root a node receives the sum of its contributions added onto +0, so a lone -0
    // contribution arrives as +0; the root's node receives the seed itself.
    Tensor x = leaf(Shape({1}), {1});
    Tensor h = make(Shape({1}), {1});
    Tensor y = make(Shape({1}), {1});
    std::vector<float> received;
    auto lower = std::make_shared<AutogradNode>();
    lower->inputs = {x};
    lower->backward = [&received](const Tensor& g) { received.push_back(g.data_as<float>()[0]); };
    h.set_grad_fn(lower);
    auto upper = std::make_shared<AutogradNode>();
    upper->inputs = {h};
    upper->backward = [&received, h](const Tensor& g) {
        received.push_back(g.data_as<float>()[0]);
        propagate_grad(h, g);
    };
    y.set_grad_fn(upper);
    // The root's node receives the -0 seed as is; the closure passes it on and lower receives +0 +
    // (-0) = +0.
    y.backward(make(Shape({1}), {-0.0f}));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(std::signbit(received[0]));
    EXPECT_FALSE(std::signbit(received[1]));
}

// Contributions handed to one node below the root, as float bit patterns.
struct PendingCase {
    // Instance name printed by PrintTo and the name generator.
    const char* name;
    // Each inner vector is one contribution; all must match the first's length.
    std::vector<std::vector<uint32_t>> contributions;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingSum : public ::testing::TestWithParam<PendingCase> {};

// The node receives +0 + c1 + c2 + ..., each addition rounded in turn, whether its contributions
// are held as they came or summed into storage of its own; the contributions stay as they were.
TEST_P(PendingSum, IsTheSumFromPositiveZero) {
    const PendingCase& c = GetParam();
    // The element count comes from the first contribution.
    const size_t n = c.contributions[0].size();
    std::vector<Tensor> given;
    std::vector<float> expected(n, 0.0f);
    for (const std::vector<uint32_t>& pattern : c.contributions) {
        std::vector<float> v;
        for (uint32_t b : pattern) v.push_back(std::bit_cast<float>(b));
        // The expected sum rounds in float after each addition, starting from +0, in the order
        // contributions are handed over.
        for (size_t i = 0; i < n; ++i) expected[i] = expected[i] + v[i];
        given.push_back(make(Shape({n}), v));
    }
    Tensor x = leaf(Shape({n}), std::vector<float>(n, 1.0f));
    Tensor h = make(Shape({n}), std::vector<float>(n, 1.0f));
    Tensor y = make(Shape({n}), std::vector<float>(n, 1.0f));
    std::vector<float> received;
    auto lower = std::make_shared<AutogradNode>();
    lower->inputs = {x};
    lower->backward = [&received](const Tensor& g) { received = values(g); };
    h.set_grad_fn(lower);
    auto upper = std::make_shared<AutogradNode>();
    upper->inputs = {h};
    // Ignores its own gradient and hands every contribution to h in turn, so h's node sees only
    // their sum.
    upper->backward = [&given, h](const Tensor&) {
        for (const Tensor& g : given) propagate_grad(h, g);
    };
    y.set_grad_fn(upper);
    y.backward(Tensor::ones(Shape({n}), DType::Float32, cpu));

    testing::expect_bits_equal(received, expected, "received");
    // The stored contributions must still hold their original bits, so summing must not write into
    // a tensor it was given.
    for (size_t k = 0; k < given.size(); ++k) {
        std::vector<float> v;
        for (uint32_t b : c.contributions[k]) v.push_back(std::bit_cast<float>(b));
        testing::expect_bits_equal(values(given[k]), v, "contribution " + std::to_string(k));
    }
}

// -0, a signalling NaN, 1.5, +0, a quiet NaN, the smallest subnormal, -inf
const std::vector<uint32_t> special = {0x80000000u, 0x7f800001u, 0x3fc00000u, 0u,
                                       0x7fc00000u, 1u,          0xff800000u};
// no -0 and no signalling NaN: held as it came
const std::vector<uint32_t> plain = {0x3f800000u, 0xc0000000u, 0x80000001u, 0x40400000u,
                                     0xbf800000u, 0x3e800000u, 0x3f000000u};
// Seven -0 elements; summed from +0 they give +0, whether one copy or two is handed over.
const std::vector<uint32_t> negative_zeros(7, 0x80000000u);

// Mixes single contributions, a plain one followed by special values, repeated -0, and three
// contributions with -0 between two plain ones.
INSTANTIATE_TEST_SUITE_P(
    Contributions, PendingSum,
    ::testing::Values(PendingCase{"one_special", {special}}, PendingCase{"one_plain", {plain}},
                      PendingCase{"plain_then_special", {plain, special}},
                      PendingCase{"negative_zeros_twice", {negative_zeros, negative_zeros}},
                      PendingCase{"three", {plain, negative_zeros, plain}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dakro
