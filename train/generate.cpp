#include "train/generate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/files/interrupt.h"
#include "nn/init.h"

namespace dakro {

namespace {

// The index of the first largest logit: ties go to the lowest index.
size_t greedy_token(const float* x, size_t V) {
    size_t best = 0;
    for (size_t j = 1; j < V; ++j) {
        if (x[j] > x[best]) best = j;
    }
    return best;
}

// x is one row of V logits; p is scratch for V weights. One draw of `gen` per call, unless the
// weights do not sum to a finite positive value, in which case the greedy choice is taken.
size_t sampled_token(const float* x, size_t V, float temperature, std::mt19937& gen,
                     std::vector<float>& p) {
    p.resize(V);
    for (size_t j = 0; j < V; ++j) p[j] = x[j] / temperature;
    float top = p[0];
    for (size_t j = 1; j < V; ++j) {
        if (p[j] > top) top = p[j];
    }
    double S = 0.0;
    for (size_t j = 0; j < V; ++j) {
        const double e = std::exp(static_cast<double>(p[j] - top));
        p[j] = static_cast<float>(e);
        S += e;
    }
    if (!(S > 0.0) || !std::isfinite(S)) return greedy_token(x, V);

    const float w = uniform_draw(gen, 0.0f, static_cast<float>(S));
    float t = 0.0f;
    for (size_t j = 0; j < V; ++j) {
        t = t + p[j];
        if (w <= t) return j;
    }
    return V - 1;  // rounding can leave the running total below w
}

}  // namespace

Tensor generate(const LanguageModel& model, const Tensor& prompt, const GenerationConfig& config) {
    if (prompt.ndim() != 1 && prompt.ndim() != 2) {
        throw std::runtime_error("generate: prompt must be 1D or 2D");
    }
    if (prompt.dtype() != DType::Int32 && prompt.dtype() != DType::Int64) {
        throw std::runtime_error("generate: prompt must use Int32 or Int64");
    }
    if (!prompt.device().is_cpu()) throw std::runtime_error("generate: prompt must be on CPU");
    if (prompt.numel() == 0) throw std::runtime_error("generate: prompt cannot be empty");
    if (prompt.ndim() == 2 && prompt.shape()[0] != 1) {
        throw std::runtime_error("generate: batch size must be one");
    }
    const float temperature = config.temperature;
    if (!std::isfinite(temperature) || temperature < 0.0f) {
        throw std::invalid_argument("generate: invalid temperature");
    }
    const size_t L = prompt.shape()[prompt.ndim() - 1];
    if (L > model.max_seq_len()) throw std::out_of_range("generate: prompt exceeds max_seq_len");

    std::vector<int64_t> seq(L);
    for (size_t i = 0; i < L; ++i) {
        seq[i] = prompt.dtype() == DType::Int32 ? prompt.data_as<int32_t>()[i]
                                                : prompt.data_as<int64_t>()[i];
    }
    std::mt19937 gen(sampler_seed);
    std::vector<float> weights;
    const size_t V = model.vocab_size();
    for (uint64_t step = 0; step < config.max_new_tokens; ++step) {
        if (seq.size() >= model.max_seq_len()) break;
        check_interrupt();
        // The whole sequence runs again at every step; logits are [len, V].
        Tensor input({seq.size()}, DType::Int64, Device::cpu());
        std::copy(seq.begin(), seq.end(), input.data_as<int64_t>());
        const Tensor logits = model.forward(input);
        const float* last = logits.data_as<float>() + (seq.size() - 1) * V;
        const size_t token = temperature == 0.0f
                                 ? greedy_token(last, V)
                                 : sampled_token(last, V, temperature, gen, weights);
        seq.push_back(static_cast<int64_t>(token));
        if (config.stop_on_eos && config.eos_token_id >= 0 &&
            static_cast<int64_t>(token) == config.eos_token_id) {
            break;
        }
    }

    Tensor out({seq.size()}, DType::Int64, Device::cpu());
    std::copy(seq.begin(), seq.end(), out.data_as<int64_t>());
    return out;
}

}  // namespace dakro
