#include "nn/cross_entropy_loss.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "core/kernels/kernel_table.h"

namespace dakro {

namespace {

// Flat target k, Int32 read sign-extended.
int64_t cross_entropy_target_at(const Tensor& targets, size_t k) {
    if (targets.dtype() == DType::Int32) return targets.data_as<int32_t>()[k];
    if (targets.dtype() == DType::Int64) return targets.data_as<int64_t>()[k];
    throw std::runtime_error("CrossEntropyLoss: targets must be Int32 or Int64");
}

std::string range_message(const char* origin, int64_t t, size_t V) {
    return std::string(origin) + ": target index " + std::to_string(t) + " out of range [0, " +
           std::to_string(V) + ")";
}

bool in_range(int64_t t, size_t V) { return t >= 0 && static_cast<uint64_t>(t) < V; }

// Calls each(first, count) for every run of consecutive rows whose target is not ignore_index,
// in ascending order.
template <class Each>
void for_each_counted_run(const Tensor& targets, int64_t ignore_index, Each each) {
    const size_t N = targets.numel();
    for (size_t k = 0; k < N;) {
        if (cross_entropy_target_at(targets, k) == ignore_index) {
            ++k;
            continue;
        }
        size_t end = k + 1;
        while (end < N && cross_entropy_target_at(targets, end) != ignore_index) ++end;
        each(k, end - k);
        k = end;
    }
}

std::shared_ptr<AutogradNode> make_cross_entropy_node(const Tensor& logits, const Tensor& targets,
                                                      int64_t ignore_index, bool reduction_mean);

}  // namespace

Tensor CrossEntropyLoss::forward(const Tensor& logits, const Tensor& targets) const {
    auto fail = [](const char* what) {
        throw std::runtime_error(std::string("CrossEntropyLoss: ") + what);
    };
    if (logits.ndim() != 2 && logits.ndim() != 3) {
        fail("logits must be 2D [seq, vocab] or 3D [batch, seq, vocab]");
    }
    if (logits.dtype() != DType::Float32) fail("logits must be Float32");
    if (!logits.device().is_cpu()) fail("only CPU device is currently supported");
    if (!targets.device().is_cpu()) fail("targets must be on CPU");
    if (targets.dtype() != DType::Int32 && targets.dtype() != DType::Int64) {
        fail("targets must be Int32 or Int64");
    }
    if (logits.ndim() == 2) {
        if (targets.ndim() != 1) fail("2D logits require 1D targets");
        if (targets.shape()[0] != logits.shape()[0]) {
            fail("target sequence length does not match logits sequence length");
        }
    } else {
        if (targets.ndim() != 2) fail("3D logits require 2D targets");
        if (targets.shape()[0] != logits.shape()[0]) {
            fail("target batch dimension does not match logits");
        }
        if (targets.shape()[1] != logits.shape()[1]) {
            fail("target sequence dimension does not match logits");
        }
    }
    if (targets.numel() == 0) fail("targets cannot be empty");
    const size_t V = logits.shape()[logits.ndim() - 1];
    if (V == 0) fail("vocabulary dimension must be greater than zero");

    // logits is [N, V], targets is [N]; max and sum hold one entry per row (those of ignored
    // rows are not computed)
    const size_t N = targets.numel();
    const float* x = logits.data_as<float>();
    // Every target is checked before any row is summed; the first one outside [0, V) in row order
    // is the one reported, as when each row is checked in its turn.
    for (size_t k = 0; k < N; ++k) {
        const int64_t t = cross_entropy_target_at(targets, k);
        if (t != ignore_index_ && !in_range(t, V)) {
            throw std::out_of_range(range_message("CrossEntropyLoss", t, V));
        }
    }
    // Each row's maximum and ascending double sum of exp(row - max):
    // kernels::softmax_row_sums_reference.
    std::vector<float> max(N);
    std::vector<double> sum(N);
    const kernels::KernelTable& kt = kernels::table();
    for_each_counted_run(targets, ignore_index_, [&](size_t first, size_t rows) {
        kt.softmax_row_sums(x + first * V, rows, V, max.data() + first, sum.data() + first);
    });
    double total = 0.0;
    size_t count = 0;
    for (size_t k = 0; k < N; ++k) {
        const int64_t t = cross_entropy_target_at(targets, k);
        if (t == ignore_index_) continue;
        total += (std::log(sum[k]) + static_cast<double>(max[k])) -
                 static_cast<double>(x[k * V + static_cast<size_t>(t)]);
        ++count;
    }
    float loss = static_cast<float>(total);
    if (reduction_mean_) {
        loss = count > 0 ? static_cast<float>(total / static_cast<double>(count)) : 0.0f;
    }
    Tensor result = Tensor::zeros(Shape(), DType::Float32, logits.device());
    result.data_as<float>()[0] = loss;
    if (logits.requires_grad()) {
        result.set_grad_fn(
            make_cross_entropy_node(logits, targets, ignore_index_, reduction_mean_));
    }
    return result;
}

namespace {

// grad[k][j] = expf(row[j] - m) * (scale * (1 / s)) for each counted row k, then grad[k][t] -=
// scale; all in single precision, with s the ascending sum of the exponentials. Every target is
// checked before anything is written.
void cross_entropy_backward(const Tensor& g, const Tensor& logits, const Tensor& targets,
                            int64_t ignore_index, bool reduction_mean) {
    if (g.numel() != 1) {
        throw std::runtime_error("CrossEntropyLoss backward: expected scalar upstream gradient");
    }
    if (g.dtype() != DType::Float32) {
        throw std::runtime_error("CrossEntropyLoss backward: gradient must be Float32");
    }
    ensure_backed(g, "CrossEntropyLoss backward");
    const float g0 = g.data_as<float>()[0];
    const size_t V = logits.shape()[logits.ndim() - 1];
    const size_t N = targets.numel();
    Tensor grad = Tensor::zeros(logits.shape(), DType::Float32, logits.device());

    size_t count = 0;
    for (size_t k = 0; k < N; ++k) {
        const int64_t t = cross_entropy_target_at(targets, k);
        if (t == ignore_index) continue;
        if (!in_range(t, V)) {
            throw std::out_of_range(range_message("CrossEntropyLoss backward", t, V));
        }
        ++count;
    }
    float scale = g0;
    if (reduction_mean) scale = count > 0 ? g0 / static_cast<float>(count) : 0.0f;

    // logits and grad are [N, V]
    if (!reduction_mean || count > 0) {
        const float* x = logits.data_as<float>();
        float* dx = grad.data_as<float>();
        // Each counted row's softmax times scale: kernels::softmax_rows_scaled_reference.
        const kernels::KernelTable& kt = kernels::table();
        for_each_counted_run(targets, ignore_index, [&](size_t first, size_t rows) {
            kt.softmax_rows_scaled(x + first * V, rows, V, scale, dx + first * V);
        });
        for (size_t k = 0; k < N; ++k) {
            const int64_t t = cross_entropy_target_at(targets, k);
            if (t == ignore_index) continue;
            float* d_row = dx + k * V;
            d_row[t] = d_row[t] - scale;
        }
    }
    propagate_grad(logits, grad);
}

std::shared_ptr<AutogradNode> make_cross_entropy_node(const Tensor& logits, const Tensor& targets,
                                                      int64_t ignore_index, bool reduction_mean) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {logits};
    node->backward = [logits, targets, ignore_index, reduction_mean](const Tensor& g) {
        cross_entropy_backward(g, logits, targets, ignore_index, reduction_mean);
    };
    return node;
}

}  // namespace

}  // namespace dakro
